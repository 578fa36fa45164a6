// Inside of Connection, shared by its files: connection.cpp (life cycle),
// dial.cpp (dialling, TLS), io_thread.cpp (the pump), topology.cpp,
// publish.cpp and reply_text.cpp.
//
// Locking: `Link::mu` guards the rabbitmq-c state and is held for every
// library call on it. `lifeMu` serialises Connect and Close (the pump thread is
// started and joined there). The pump polls the socket outside `Link::mu` and
// takes it only to read what arrived or to answer a due heartbeat. Close may
// cut the socket (shutdown, no lock) when a write holds `Link::mu` for good.
#pragma once

#include <amqp.h>

#include <cstring>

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

#include "msgq/client.hpp"
#include "msgq/connection.hpp"

namespace agent::msgq {

inline constexpr int kHeartbeatSeconds = 10;
inline constexpr int kChannel = 1;
// The code the client gives a connection lost without a close from the broker.
inline constexpr int kFrameError = 501;

// Room on a connection's error stream for both of its close notes, so that a
// note never waits for a reader.
inline constexpr std::size_t kErrStreamRoom = 2;

// A close notification: an error text when the broker or the network closed
// the connection or channel, nothing when Close did. Only the first one
// counts. It is handed to the connection's error stream, with the prefix that
// says what closed, once armed: the channel's only after it opened, as a
// failed open is reported by Connect itself. No thread waits on it.
class CloseNote {
 public:
  CloseNote(ErrStream err, std::string prefix, bool armed)
      : err_(std::move(err)), prefix_(std::move(prefix)), armed_(armed) {}

  void TrySend(std::optional<std::string> reason) {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    reason_ = std::move(reason);
    forwardLocked();
  }

  void Arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
    forwardLocked();
  }

 private:
  void forwardLocked() {
    if (!armed_ || !reason_ || forwarded_) return;
    forwarded_ = true;
    // Dropped quietly when Reconnect has closed the stream already.
    (void)err_->TrySend(platform::Error::Make(prefix_ + *reason_));
  }

  std::mutex mu_;
  ErrStream err_;
  std::string prefix_;
  bool armed_;
  bool fired_ = false;
  bool forwarded_ = false;
  std::optional<std::string> reason_;
};
// The broker's answer to one confirmed publish: true for ack, false for nack;
// closed without a value when the channel goes first.
using ConfirmNote = platform::Channel<bool>;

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
  std::atomic<int> sockfd{-1};                      // readable without mu, only to cut the socket
  bool plainTcp = false;                            // no TLS: frames may be written to sockfd
  // Publisher confirms: the channel numbers its publishes from 1; waiters by number.
  std::uint64_t publishSeq = 0;
  std::map<std::uint64_t, std::shared_ptr<ConfirmNote>> confirms;

  // All of these are called with mu held.
  void Lost(const std::string& reason);
  void ChannelClosed(const std::string& reason);
  void DropConsumers();
  void DropConfirms();
  void Confirmed(std::uint64_t tag, bool multiple, bool ack);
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
  ErrStream err = std::make_shared<platform::Channel<platform::Error>>(kErrStreamRoom);
  std::atomic<bool> hasConn{false};     // the `conn` field is present
  std::atomic<bool> hasChannel{false};  // the `channel` field is present
  std::thread pump;
  std::atomic<bool> pumpStop{false};
  // The notes of the current connect, so Close can silence them
  // before it may have to cut a blocked socket (set and read under lifeMu).
  std::shared_ptr<CloseNote> connNote;
  std::shared_ptr<CloseNote> chanNote;

  void StopPump();
  // Runs one synchronous method on the open channel under the lock.
  platform::Error Rpc(const std::function<void(amqp_connection_state_t)>& call);
  // Sends one message; with `confirm` set, registers a waiter for the broker's
  // answer to it under the same lock.
  platform::Error PublishRaw(const std::string& exchange, const std::string& key,
                             std::string_view body, const std::string& messageId,
                             std::shared_ptr<ConfirmNote>* confirm = nullptr);
};

// The lock of a connection's state, taken even when a write that the broker
// no longer reads holds it: after a grace period the socket is shut down, the
// write fails and lets go.
std::unique_lock<std::mutex> LockOrCut(Link& link);

inline std::string toString(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

inline amqp_bytes_t bytesOf(std::string_view s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

// The properties every message carries; messageId must outlive the publish.
inline amqp_basic_properties_t MessageProperties(const std::string& messageId) {
  amqp_basic_properties_t props;
  std::memset(&props, 0, sizeof props);
  props._flags =
      AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG;
  props.content_type = amqp_cstring_bytes("Text/plain");
  props.content_encoding = amqp_cstring_bytes("utf-8");
  props.message_id = bytesOf(messageId);
  return props;
}

inline std::string libraryText(int status) { return amqp_error_string2(status); }

inline platform::Error errorOf(const std::string& text) {
  return text.empty() ? platform::Error() : platform::Error::Make(text);
}

// The broker URL as logged: no password.
std::string BrokerUrl(const std::string& protocol, const std::string& user, const std::string& host,
                      std::int64_t port);
// Opens the socket (plain or TLS) and logs in with connection_name = d.name.
platform::Result<amqp_connection_state_t> Dial(const DialSettings& d);
// The I/O thread of one connect (generation); ends when stop is set, the
// connection is lost or a newer connect replaced it.
void PumpLoop(const std::shared_ptr<Link>& link, std::uint64_t generation, int sockfd,
              const std::atomic<bool>& stop);

// The client's text for a closed channel or connection.
inline constexpr std::string_view kNotOpen =
    "Exception (504) Reason: \"channel/connection is not open\"";

// What a connection refuses with once the process is stopping.
inline constexpr std::string_view kStopping = "stopping";

// `text` in double quotes with escapes, as Go's %q writes it.
std::string QuoteText(std::string_view text);
// "Exception (code) Reason: %q".
std::string ExceptionText(int code, std::string_view reason);

}  // namespace agent::msgq
