// A broker connection for tools on the central side (the operator's agentctl):
// one thread, one channel, explicit settings instead of the box's
// configuration, no reconnect. It publishes the way the box does (content
// type, encoding, a fresh message id) and consumes with manual
// acknowledgement, so what it does not acknowledge goes back to the queue
// when it closes or dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace agent::msgq {

struct DialSettings {
  std::string name;  // connection_name shown by the broker
  std::string protocol = "amqp";
  std::string host;
  int port = 5672;
  std::string vhost = "/";
  std::string user;
  std::string passwd;
  // TLS: an empty CA file trusts the system's store; cert and key are optional.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  // Bounds the TCP connect, the TLS handshake and the login.
  int timeoutSeconds = 30;
  // Asks the broker to say when it ends a consumer (its queue was deleted).
  bool cancelNotify = false;
};

struct ClientMessage {
  std::string exchange;
  std::string routingKey;
  std::string body;
  std::string messageId;
  std::string type;
  std::string correlationId;
  std::int64_t timestampSeconds = 0;  // 0: unset
  bool redelivered = false;
  std::uint64_t deliveryTag = 0;
  // A mandatory publish of ours that no queue took, handed back by the broker.
  bool returned = false;
};

struct PublishOptions {
  std::string type;               // the AMQP type property (empty: unset)
  std::string correlationId;      // empty: unset
  bool mandatory = false;         // come back (see ClientMessage::returned) when no queue takes it
  std::int64_t expirationMs = 0;  // dropped from queues after this long (0: never)
};

class Client {
 public:
  static platform::Result<std::unique_ptr<Client>> Open(const DialSettings& d);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Durable, not auto-deleted exchange of this type; passive only checks it exists.
  platform::Error DeclareExchange(const std::string& name, const std::string& type,
                                  bool passive = false);
  // A queue neither exclusive nor auto-deleted, removed by the broker once
  // unused for expiresMs (0: kept); passive only checks that it exists.
  platform::Error DeclareQueue(const std::string& name, std::int64_t expiresMs,
                               bool passive = false);
  // A durable queue that outlives every consumer (a store's intake): at most
  // maxLength messages and maxBytes of bodies, the oldest dropped past either.
  platform::Error DeclareDurableQueue(const std::string& name, std::int64_t maxLength,
                                      std::int64_t maxBytes);
  // As above, keeping at most maxLength messages: the oldest go first.
  platform::Error DeclareQueue(const std::string& name, std::int64_t expiresMs,
                               std::int64_t maxLength);
  platform::Error DeleteQueue(const std::string& name);
  platform::Error Bind(const std::string& queue, const std::string& exchange,
                       const std::string& key);
  // Many bindings without a round trip each; one check at the end reports
  // the first that failed.
  platform::Error BindAll(const std::string& queue, const std::string& exchange,
                          const std::vector<std::string>& keys);
  // Sends body with a fresh message id; type is the AMQP type property (empty: unset).
  platform::Error Publish(const std::string& exchange, const std::string& key,
                          const std::string& body, const std::string& type = {});
  platform::Error Publish(const std::string& exchange, const std::string& key,
                          const std::string& body, const PublishOptions& o);
  // Starts consuming queue with manual acknowledgement.
  // exclusive: the only consumer of queue, refused while another one reads it.
  platform::Error Consume(const std::string& queue, bool exclusive = false);
  // The first message of queue left in place (read and put back), or nothing.
  platform::Result<std::optional<ClientMessage>> Peek(const std::string& queue);
  // The next delivery within timeout, nothing when none came; an error when
  // the channel or the connection is gone, or the broker ended the consumer.
  platform::Result<std::optional<ClientMessage>> Next(std::chrono::milliseconds timeout);
  // At most count unacknowledged deliveries at a time.
  platform::Error Qos(std::uint16_t count);
  // Acknowledges the delivery tag (and every one before it when multiple).
  platform::Error Ack(std::uint64_t deliveryTag, bool multiple);
  platform::Error Close();

 private:
  Client() = default;
  platform::Error rpcResult(const char* what);
  void* state_ = nullptr;
  bool open_ = false;
};

}  // namespace agent::msgq
