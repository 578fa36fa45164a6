// Inside of Connection, shared by connection.cpp, topology.cpp and publish.cpp.
//
// Locking: `Link::mu` guards the rabbitmq-c state and is held for every
// library call on it. `lifeMu` serialises Connect and Close (the pump thread is
// started and joined there). The pump polls the socket outside `Link::mu` and
// takes it only to read what arrived or to answer a due heartbeat.
#pragma once

#include <amqp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "msgq/connection.hpp"

namespace agent::msgq {

inline constexpr int kHeartbeatSeconds = 10;
inline constexpr int kChannel = 1;

// A close notification for one watcher: an error text when the broker or the
// network closed it, nothing when Close did. Only the first one counts.
using CloseNote = platform::Channel<std::optional<std::string>>;

// What acknowledgement closures share with the connection; outlives it.
struct Link {
  std::mutex mu;
  amqp_connection_state_t state = nullptr;
  bool alive = false;        // socket usable and no connection.close seen
  bool channelOpen = false;  // channel 1 open and not closed by the broker
  std::uint64_t generation = 0;
  std::shared_ptr<CloseNote> connNote;
  std::shared_ptr<CloseNote> chanNote;
  std::map<std::string, DeliveryStream> consumers;  // consumer tag -> stream
  int wakeFd = -1;                                  // nudges the pump

  // All of these are called with mu held.
  void Lost(const std::string& reason);
  void ChannelClosed(const std::string& reason);
  // Turns a failed reply into its error text, answering a broker-side close
  // with close-ok and recording what was lost.
  std::string Failed(const amqp_rpc_reply_t& reply);
  // Frames may be waiting in the library's buffers after a call by another
  // thread: let the pump look.
  void NudgeIfBuffered();
  void Nudge();
};

struct Connection::Impl {
  Impl();
  ~Impl();

  std::shared_ptr<Link> link = std::make_shared<Link>();
  std::mutex lifeMu;
  mutable std::mutex errMu;
  ErrStream err = std::make_shared<platform::Channel<platform::Error>>(0);
  std::atomic<bool> hasConn{false};     // the `conn` field is present
  std::atomic<bool> hasChannel{false};  // the `channel` field is present
  std::thread pump;
  std::atomic<bool> pumpStop{false};

  void StopPump();
  // Runs one synchronous method on the open channel under the lock.
  platform::Error Rpc(const std::function<void(amqp_connection_state_t)>& call);
  platform::Error PublishRaw(const std::string& exchange, const std::string& key,
                             const std::string& body, const std::string& messageId);
};

// The client's text for a closed channel or connection.
inline constexpr std::string_view kNotOpen =
    "Exception (504) Reason: \"channel/connection is not open\"";

// `text` in double quotes with escapes, as Go's %q writes it.
std::string QuoteText(std::string_view text);
// "Exception (code) Reason: %q".
std::string ExceptionText(int code, std::string_view reason);

}  // namespace agent::msgq
