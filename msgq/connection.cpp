#include "msgq/connection.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "config/config.hpp"
#include "log/log.hpp"
#include "msgq/connection_impl.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/task.hpp"
#include "platform/text.hpp"

namespace agent::msgq {

using platform::Error;
using platform::Result;

namespace {

// Bounds the TCP connect and the TLS handshake of one dial.
constexpr int kDialTimeoutSeconds = 30;
// Longest idle poll of the pump: well inside the heartbeat interval, so a due
// heartbeat goes out in time even when the broker sends nothing.
constexpr int kPumpIdleMillis = kHeartbeatSeconds * 1000 / 2;
// Frames read per turn of the lock, so acknowledgements and publishes get in.
constexpr int kFramesPerTurn = 64;
// The code the client gives a connection lost without a close from the broker.
constexpr int kFrameError = 501;

std::string toString(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t bytesOf(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string libraryText(int status) { return amqp_error_string2(status); }

// Non-ASCII code points written as escapes: controls, separators, format
// characters, private use and non-characters.
bool printableRune(long r) {
  if (r < 0xA1) return false;
  if (r == 0xAD || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r & 0xFFFE) == 0xFFFE || r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned cp = 0;
    const std::size_t n = platform::DecodeUtf8(text, i, cp);
    const long r = n == 0 ? -1 : static_cast<long>(cp);
    const std::size_t w = n == 0 ? 1 : n;
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 0x80) {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r >= 0x20 && r < 0x7F) {
            out += static_cast<char>(r);
          } else {
            out += fmt::format("\\x{:02x}", r);
          }
      }
    } else if (printableRune(r)) {
      out.append(text.substr(i, w));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string ExceptionText(int code, std::string_view reason) {
  return fmt::format("Exception ({}) Reason: {}", code, QuoteText(reason));
}

// ---- Link ----------------------------------------------------------------

void Link::Lost(const std::string& reason) {
  alive = false;
  channelOpen = false;
  if (connNote) connNote->TrySend(reason);
  if (chanNote) chanNote->TrySend(reason);
  for (auto& [tag, stream] : consumers) stream->Close();
  consumers.clear();
}

void Link::ChannelClosed(const std::string& reason) {
  channelOpen = false;
  if (chanNote) chanNote->TrySend(reason);
  for (auto& [tag, stream] : consumers) stream->Close();
  consumers.clear();
}

std::string Link::Failed(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      std::string text = libraryText(reply.library_error);
      if (reply.library_error != AMQP_STATUS_TIMEOUT) Lost(ExceptionText(kFrameError, text));
      return text;
    }
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
    std::string text = ExceptionText(m->reply_code, toString(m->reply_text));
    // The library never answers a close; without close-ok the broker keeps the socket.
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    Lost(text);
    return text;
  }
  if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
    std::string text = ExceptionText(m->reply_code, toString(m->reply_text));
    amqp_channel_close_ok_t ok{};
    if (amqp_send_method(state, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
      Lost(text);
    } else {
      ChannelClosed(text);
    }
    return text;
  }
  return fmt::format("unexpected method 0x{:08x} from the broker", reply.reply.id);
}

void Link::Nudge() {
  if (wakeFd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

void Link::NudgeIfBuffered() {
  if (state && alive && (amqp_frames_enqueued(state) || amqp_data_in_buffer(state))) Nudge();
}

namespace {

Error errorOf(const std::string& text) { return text.empty() ? Error() : Error::Make(text); }

std::function<Error()> ackFor(const std::shared_ptr<Link>& link, std::uint64_t generation,
                              std::uint64_t tag) {
  return [weak = std::weak_ptr<Link>(link), generation, tag]() -> Error {
    const auto l = weak.lock();
    if (!l) return Error::Make("connection gone, delivery not acknowledged");
    std::lock_guard lk(l->mu);
    // A tag belongs to the channel it came from: sent on a newer channel it
    // would close that one.
    if (l->generation != generation || !l->alive || !l->channelOpen)
      return Error::Make("delivery from a closed channel, not acknowledged");
    const int st = amqp_basic_ack(l->state, kChannel, tag, 0);
    if (st != AMQP_STATUS_OK) {
      const std::string text = libraryText(st);
      l->Lost(ExceptionText(kFrameError, text));
      return Error::Make(text);
    }
    return {};
  };
}

// One delivery: the method frame is read, the content follows.
bool deliver(const std::shared_ptr<Link>& link, std::uint64_t generation,
             const amqp_frame_t& frame) {
  Link& l = *link;
  const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
  const std::string consumerTag = toString(d->consumer_tag);
  const std::uint64_t tag = d->delivery_tag;
  amqp_message_t msg;
  const amqp_rpc_reply_t r = amqp_read_message(l.state, frame.channel, &msg, 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    (void)l.Failed(r);
    return false;
  }
  Delivery dv;
  dv.Body = toString(msg.body);
  if (msg.properties._flags & AMQP_BASIC_MESSAGE_ID_FLAG)
    dv.MessageId = toString(msg.properties.message_id);
  dv.DeliveryTag = tag;
  amqp_destroy_message(&msg);
  dv.AckFn = ackFor(link, generation, tag);
  const auto it = l.consumers.find(consumerTag);
  if (it != l.consumers.end()) it->second->TrySend(std::move(dv));
  return true;
}

// Reads what has arrived; true when there may be more.
bool readFrames(const std::shared_ptr<Link>& link, std::uint64_t generation) {
  Link& l = *link;
  for (int i = 0; i < kFramesPerTurn; ++i) {
    amqp_frame_t frame;
    // Not zero: with a real deadline the library also notices a broker that
    // stopped sending heartbeats.
    timeval tv{0, 1};
    const int st = amqp_simple_wait_frame_noblock(l.state, &frame, &tv);
    if (st == AMQP_STATUS_TIMEOUT) return false;
    if (st != AMQP_STATUS_OK) {
      l.Lost(ExceptionText(kFrameError, libraryText(st)));
      return false;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD:
        if (!deliver(link, generation, frame)) return false;
        break;
      case AMQP_CONNECTION_CLOSE_METHOD:
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_rpc_reply_t reply{};
        reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
        reply.reply = frame.payload.method;
        (void)l.Failed(reply);
        if (!l.alive) return false;
        break;
      }
      default:
        break;  // connection.blocked/unblocked and the like need no answer
    }
  }
  return true;
}

// Keeps an idle connection answering heartbeats and notices a close from the
// broker at once; sleeps in poll while nothing arrives.
void pumpLoop(const std::shared_ptr<Link>& link, std::uint64_t generation, int sockfd,
              const std::atomic<bool>& stop) {
  bool more = true;
  for (;;) {
    if (!more) {
      pollfd fds[2] = {{sockfd, POLLIN, 0}, {link->wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, kPumpIdleMillis) > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(link->wakeFd, &v, sizeof v);
      }
    }
    if (stop.load()) return;
    std::lock_guard lk(link->mu);
    if (link->generation != generation || !link->alive) return;
    more = readFrames(link, generation);
    if (!link->alive) return;
    amqp_maybe_release_buffers(link->state);
  }
}

void startWatcher(const char* name, std::shared_ptr<CloseNote> note, ErrStream err,
                  std::string prefix) {
  platform::Go(name, [note = std::move(note), err = std::move(err), prefix = std::move(prefix)] {
    auto v = note->Recv();
    if (!v || !*v) return;  // closed by Close: nothing to report
    // Abandoned quietly when Reconnect closes err first.
    (void)err->Send(Error::Make(prefix + **v));
  });
}

std::string brokerUrl(const std::string& protocol, const std::string& user, const std::string& host,
                      std::int64_t port) {
  auto escape = [](const std::string& s) {
    std::string out;
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += ch;
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}@{}{}{}:{}/", protocol, escape(user), v6 ? "[" : "", host,
                     v6 ? "]" : "", port);
}

void configureTls(amqp_socket_t* sock) {
  const std::string dir = WorkDir + "config/";
  if (amqp_ssl_socket_set_cacert(sock, (dir + "cacert.pem").c_str()) != AMQP_STATUS_OK) {
    // No readable authorities: trust nothing rather than some default store.
    if (auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock)))
      SSL_CTX_set_cert_store(ctx, X509_STORE_new());
  }
  // The client pair is optional: without it no certificate is presented.
  (void)amqp_ssl_socket_set_key(sock, (dir + "rmq-client.cert.pem").c_str(),
                                (dir + "rmq-client.key.pem").c_str());
  amqp_ssl_socket_set_verify_peer(sock, 1);
  amqp_ssl_socket_set_verify_hostname(sock, 1);
}

std::string loginFailure(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return libraryText(r.library_error);
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
    return ExceptionText(m->reply_code, toString(m->reply_text));
  }
  return "login failed";
}

Result<amqp_connection_state_t> dial(const std::string& name, const std::string& protocol,
                                     const std::string& host, int port, const std::string& user,
                                     const std::string& passwd) {
  amqp_connection_state_t st = amqp_new_connection();
  if (st == nullptr) return Error::Make("cannot allocate a connection");
  auto fail = [&st](const std::string& text) {
    amqp_destroy_connection(st);
    return Error::Make(text);
  };
  amqp_socket_t* sock = nullptr;
  if (protocol == "amqp") {
    sock = amqp_tcp_socket_new(st);
  } else if (protocol == "amqps") {
    sock = amqp_ssl_socket_new(st);
    if (sock) configureTls(sock);
  } else {
    return fail("unsupported protocol " + QuoteText(protocol));
  }
  if (sock == nullptr) return fail("cannot create the socket");
  timeval tv{kDialTimeoutSeconds, 0};
  const int rc = amqp_socket_open_noblock(sock, host.c_str(), port, &tv);
  if (rc != AMQP_STATUS_OK) return fail(libraryText(rc));
  amqp_table_entry_t entry;
  entry.key = amqp_cstring_bytes("connection_name");
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = bytesOf(name);
  amqp_table_t props{1, &entry};
  const amqp_rpc_reply_t r =
      amqp_login_with_properties(st, "/", 0, 131072, kHeartbeatSeconds, &props,
                                 AMQP_SASL_METHOD_PLAIN, user.c_str(), passwd.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail(loginFailure(r));
  return st;
}

// ---- pool ----------------------------------------------------------------

std::mutex poolMu;
std::map<std::string, std::unique_ptr<Connection>> connectionPool;

void closeAll() {
  std::vector<Connection*> all;
  {
    std::lock_guard lk(poolMu);
    for (auto& [name, c] : connectionPool) all.push_back(c.get());
  }
  for (Connection* c : all) (void)c->Close();
}

platform::Duration reconnectWait(int attempt) {
  using namespace std::chrono_literals;
  switch (attempt) {
    case 0:
      return 30s;
    case 1:
      return 3min;
    case 2:
      return 5min;
    case 3:
      return 10min;
    default:
      return 20min;
  }
}

constexpr int kLastAttempt = 39;

}  // namespace

// ---- Connection::Impl ----------------------------------------------------

Connection::Impl::Impl() { link->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Connection::Impl::~Impl() {
  StopPump();
  {
    std::lock_guard lk(link->mu);
    if (link->connNote) link->connNote->TrySend(std::nullopt);
    if (link->chanNote) link->chanNote->TrySend(std::nullopt);
    for (auto& [tag, stream] : link->consumers) stream->Close();
    link->consumers.clear();
    if (link->state) amqp_destroy_connection(link->state);
    link->state = nullptr;
    link->alive = link->channelOpen = false;
    ++link->generation;
    if (link->wakeFd >= 0) ::close(link->wakeFd);
    link->wakeFd = -1;
  }
  std::lock_guard lk(errMu);
  err->Close();
}

void Connection::Impl::StopPump() {
  if (!pump.joinable()) return;
  pumpStop = true;
  link->Nudge();
  pump.join();
  pumpStop = false;
}

Error Connection::Impl::Rpc(const std::function<void(amqp_connection_state_t)>& call) {
  std::lock_guard lk(link->mu);
  if (!link->alive || !link->channelOpen) return Error::Make(std::string(kNotOpen));
  call(link->state);
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(link->state);
  std::string failure;
  if (r.reply_type != AMQP_RESPONSE_NORMAL) failure = link->Failed(r);
  link->NudgeIfBuffered();
  return errorOf(failure);
}

// ---- Connection ----------------------------------------------------------

Connection::Connection(std::string name, std::string exchange, std::vector<std::string> queues)
    : name_(std::move(name)),
      exchange_(std::move(exchange)),
      queues_(std::move(queues)),
      impl_(std::make_unique<Impl>()) {}

Connection::~Connection() = default;

ErrStream Connection::Err() const {
  std::lock_guard lk(impl_->errMu);
  return impl_->err;
}

bool Connection::HasChannel() const { return impl_->hasChannel.load(); }

bool Connection::IsOpen() const {
  std::lock_guard lk(impl_->link->mu);
  return impl_->link->alive && impl_->link->channelOpen;
}

Error Connection::Connect() {
  std::lock_guard life(impl_->lifeMu);
  auto err = std::make_shared<platform::Channel<Error>>(0);
  {
    std::lock_guard lk(impl_->errMu);
    impl_->err = err;
  }
  const std::string protocol = config::RequireString("mq.protocol");
  const std::string host = config::RequireString("mq.host");
  const std::int64_t port = config::RequireInt("mq.port");
  const std::string user = config::RequireString("mq.user");
  const std::string passwd = config::RequireString("mq.passwd");

  auto dialed = dial(name_, protocol, host, static_cast<int>(port), user, passwd);
  if (!dialed) {
    log::Error("Error in creating rabbitmq connection with ", brokerUrl(protocol, user, host, port),
               "error is ", dialed.Err());
    return dialed.Err();
  }

  impl_->StopPump();
  Link& link = *impl_->link;
  auto connNote = std::make_shared<CloseNote>(1);
  auto chanNote = std::make_shared<CloseNote>(1);
  std::uint64_t generation;
  int sockfd;
  {
    std::lock_guard lk(link.mu);
    // A connection still held from before is dropped without a word.
    if (link.state) amqp_destroy_connection(link.state);
    link.state = *dialed;
    link.alive = true;
    link.channelOpen = false;
    generation = ++link.generation;
    link.connNote = connNote;
    link.chanNote = chanNote;
    link.consumers.clear();
    sockfd = amqp_get_sockfd(link.state);
  }
  impl_->hasConn = true;
  startWatcher("conn-watcher", connNote, err, "rmq connect err Closed, err is ");
  impl_->pump = platform::Start(name_ + "-pump",
                                [link = impl_->link, generation, sockfd, stop = &impl_->pumpStop] {
                                  pumpLoop(link, generation, sockfd, *stop);
                                });

  std::string failure;
  {
    std::lock_guard lk(link.mu);
    if (!link.alive) {
      failure = kNotOpen;
    } else {
      amqp_channel_open(link.state, kChannel);
      const amqp_rpc_reply_t r = amqp_get_rpc_reply(link.state);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        link.channelOpen = true;
      } else {
        failure = link.Failed(r);
      }
      link.NudgeIfBuffered();
    }
  }
  if (!failure.empty()) {
    log::Error(fmt::format("Channel: {}", failure));
    return Error::Make(failure);
  }
  impl_->hasChannel = true;
  startWatcher("chan-watcher", chanNote, err, "rmq channel err Closed, err is ");
  return {};
}

Error Connection::Close() {
  std::lock_guard life(impl_->lifeMu);
  impl_->StopPump();
  Link& link = *impl_->link;
  std::string chanErr;
  std::string connErr;
  const bool hadChannel = impl_->hasChannel.exchange(false);
  const bool hadConn = impl_->hasConn.exchange(false);
  {
    std::lock_guard lk(link.mu);
    // Closed on purpose: the watchers end without a word.
    if (link.connNote) link.connNote->TrySend(std::nullopt);
    if (link.chanNote) link.chanNote->TrySend(std::nullopt);
    for (auto& [tag, stream] : link.consumers) stream->Close();
    link.consumers.clear();
    if (hadChannel) {
      if (link.alive && link.channelOpen) {
        link.channelOpen = false;
        const amqp_rpc_reply_t r = amqp_channel_close(link.state, kChannel, AMQP_REPLY_SUCCESS);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) chanErr = link.Failed(r);
      } else {
        chanErr = kNotOpen;
      }
    }
    link.channelOpen = false;
    if (hadConn) {
      if (link.alive) {
        const amqp_rpc_reply_t r = amqp_connection_close(link.state, AMQP_REPLY_SUCCESS);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) connErr = link.Failed(r);
      } else {
        connErr = kNotOpen;
      }
      link.alive = false;
      if (link.state) amqp_destroy_connection(link.state);
      link.state = nullptr;
    }
  }
  if (hadChannel) log::Info("close mq channel");
  if (hadConn) {
    log::Info("close mq connection");
    return errorOf(connErr);
  }
  return errorOf(chanErr);
}

Error Connection::Reconnect(int retryTimes) {
  int n = retryTimes;
  for (;;) {
    (void)Close();
    Err()->Close();
    if (auto err = Connect()) {
      log::Error(name_, " mq, reconnect failed, err is ", err);
      if (n >= kLastAttempt || n < 0) {
        closeAll();
        log::Panic(name_, " mq, reconnect connect err ", err);
      }
      platform::Sleep(reconnectWait(n));
      ++n;
      continue;
    }
    n = 0;
    if (auto err = BindQueue()) {
      log::Error(name_, " mq reconnect bind queue failed, err is ", err);
      if (n >= kLastAttempt) {
        closeAll();
        log::Panic(name_, " mq, reconnect bind queue err ", err);
      }
      platform::Sleep(reconnectWait(n));
      ++n;
      continue;
    }
    return {};
  }
}

Result<std::map<std::string, DeliveryStream>> Connection::Consume() {
  std::map<std::string, DeliveryStream> out;
  Link& link = *impl_->link;
  std::lock_guard lk(link.mu);
  for (const std::string& q : queues_) {
    if (!link.alive || !link.channelOpen) return Error::Make(std::string(kNotOpen));
    const amqp_basic_consume_ok_t* ok = amqp_basic_consume(
        link.state, kChannel, bytesOf(q), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(link.state);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || ok == nullptr) {
      std::string text = link.Failed(r);
      link.NudgeIfBuffered();
      return Error::Make(text.empty() ? "basic.consume failed" : text);
    }
    // Unbounded: the pump must never wait for the handler, or heartbeats stop
    // while a long task runs.
    auto stream =
        std::make_shared<platform::Channel<Delivery>>(std::numeric_limits<std::size_t>::max());
    link.consumers[toString(ok->consumer_tag)] = stream;
    out[q] = stream;
  }
  link.NudgeIfBuffered();
  return out;
}

void Connection::HandleConsumedDeliveries(DeliveryStream deliveries, DeliveryHandler fn,
                                          Connection& pc) {
  platform::Go("deliveries", [deliveries = std::move(deliveries), fn = std::move(fn), &pc] {
    fn(pc, deliveries);
  });
}

// ---- pool ----------------------------------------------------------------

Connection& NewConnection(const std::string& name, const std::string& exchange,
                          std::vector<std::string> queues) {
  std::lock_guard lk(poolMu);
  auto it = connectionPool.find(name);
  if (it != connectionPool.end()) return *it->second;
  auto c = std::make_unique<Connection>(name, exchange, std::move(queues));
  Connection& ref = *c;
  connectionPool.emplace(name, std::move(c));
  return ref;
}

Connection* GetConnection(const std::string& name) {
  std::lock_guard lk(poolMu);
  auto it = connectionPool.find(name);
  return it == connectionPool.end() ? nullptr : it->second.get();
}

namespace testing {
void ResetPool() {
  std::map<std::string, std::unique_ptr<Connection>> old;
  {
    std::lock_guard lk(poolMu);
    old.swap(connectionPool);
  }
  for (auto& [name, c] : old) {
    (void)c->Close();
    c->Err()->Close();
  }
}
}  // namespace testing

}  // namespace agent::msgq
