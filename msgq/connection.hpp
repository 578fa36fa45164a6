// Named broker connections ("publish", "consume"), each with one channel, on
// rabbitmq-c. Every library call on a connection happens under its lock or on
// its own I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel.hpp"
#include "platform/error.hpp"

namespace agent::msgq {

class Connection;

// One consumed message. Ack acknowledges this single delivery on the channel
// it came from; a tag from before a reconnect is dropped, not sent.
struct Delivery {
  std::string Body;
  std::string MessageId;
  std::uint64_t DeliveryTag = 0;
  std::function<platform::Error()> AckFn;  // set by the connection (or a test)
  platform::Error Ack() const { return AckFn ? AckFn() : platform::Error(); }
};

// Closed when the channel or connection it came from closes.
using DeliveryStream = std::shared_ptr<platform::Channel<Delivery>>;
using ErrStream = std::shared_ptr<platform::Channel<platform::Error>>;
using DeliveryHandler = std::function<void(Connection& pc, DeliveryStream deliveries)>;

class Connection {
 public:
  Connection(std::string name, std::string exchange, std::vector<std::string> queues);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Exchange() const { return exchange_; }
  const std::vector<std::string>& Queues() const { return queues_; }

  // Dials the broker, opens the channel and starts the two close watchers.
  platform::Error Connect();
  // Declares and binds the queue, the topic exchange, the global and the group exchanges.
  platform::Error BindQueue();
  // Closes and rebuilds with the fixed waits; panics after the last attempt.
  platform::Error Reconnect(int retryTimes);
  platform::Error Close();
  platform::Result<std::map<std::string, DeliveryStream>> Consume();
  // Runs fn(pc, deliveries) on a task of its own.
  void HandleConsumedDeliveries(DeliveryStream deliveries, DeliveryHandler fn, Connection& pc);
  // The one way to send to the broker; serialised process-wide.
  platform::Error Publish(const std::string& msg, const std::string& key);
  // Publish, and success only once the broker has confirmed the message within
  // bound: for reports that must not be lost silently. A refusal (nack), no
  // answer in time, or the loss of the channel first is an error.
  platform::Error PublishConfirmed(const std::string& msg, const std::string& key,
                                   std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Publishes msgs in order under one hold of the publish lock, then waits
  // once for the broker's answers to all of them (at most `bound` after the
  // last was sent). confirmed[i] tells whether msgs[i] was confirmed; the
  // error says why not all were. Messages after a failed send are not sent.
  platform::Error PublishConfirmedBatch(const std::vector<std::string_view>& msgs,
                                        const std::string& key, std::vector<bool>& confirmed,
                                        std::chrono::milliseconds bound = std::chrono::seconds(5));

  // The close watchers' hand-off, replaced by every Connect and closed by Reconnect.
  ErrStream Err() const;
  // The `channel` field is present (set by Connect, cleared by Close).
  bool HasChannel() const;
  // Connection and channel are open as far as the client has seen.
  bool IsOpen() const;

  struct Impl;

 private:
  // Publish with an optional waiter for the broker's confirmation.
  platform::Error publish(const std::string& msg, const std::string& key,
                          std::shared_ptr<platform::Channel<bool>>* confirm);
  // With the publish lock held: repairs a broken connection and waits for a
  // channel as every publish does; msg is what the failure line shows.
  platform::Error readyToPublish(const std::string& msg);
  platform::Error bindQueue();
  // Forgets the waiters that got no answer in time.
  void dropWaiters(const std::vector<std::shared_ptr<platform::Channel<bool>>>& notes);

  std::string name_;
  std::string exchange_;
  std::vector<std::string> queues_;
  std::unique_ptr<Impl> impl_;
};

// The pool entry for name, created with these fields when there is none.
Connection& NewConnection(const std::string& name, const std::string& exchange,
                          std::vector<std::string> queues);
// The pool entry for name, or nullptr.
Connection* GetConnection(const std::string& name);

// The exchange a routing key is published to.
std::string ExchangeForKey(const std::string& key, const std::string& connectionExchange);
// Group exchange names in binding order for the identity elements given.
std::vector<std::string> GroupExchanges(const std::vector<std::string>& elements);

// Rewrites a message body for the failure log lines of Publish so that no
// secret it carries reaches the log; set by the worker start-up (the
// deployment engine knows which members are secret). Unset logs the body.
using LogMasker = std::string (*)(std::string_view body);
inline LogMasker PublishLogMasker = nullptr;

namespace testing {
// Closes and forgets every pooled connection.
void ResetPool();
}  // namespace testing

}  // namespace agent::msgq
