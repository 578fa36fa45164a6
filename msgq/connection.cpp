// The life of a named connection: connect, close, reconnect, consume, and
// the pool. Dialling is in dial.cpp, the I/O thread in io_thread.cpp.
#include "msgq/connection.hpp"

#include <amqp.h>
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "config/config.hpp"
#include "log/log.hpp"
#include "msgq/connection_impl.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/task.hpp"

namespace agent::msgq {

using platform::Error;
using platform::Result;

namespace {

// How long Close waits for a call in progress before it cuts the socket.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// The same while the process stops: nothing waits for the call's answer.
constexpr auto kStopGrace = std::chrono::milliseconds(200);
// Bounds each step of the close that a stop makes.
constexpr timeval kStopRpcTimeout{0, 500000};
// Bounds each step of a graceful close (channel.close, connection.close).
constexpr timeval kCloseRpcTimeout{5, 0};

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

// Largest extra delay accepted from "mq.reconnectSpread": an hour is already
// three times the longest wait of the schedule.
constexpr std::int64_t kMaxSpreadSeconds = 3600;

// The configured spread, read at each wait like the other broker settings:
// zero when absent; an unusable value is logged and counts as zero.
platform::Duration reconnectSpread() {
  const config::Value* v = config::Get("mq.reconnectSpread");
  if (v == nullptr || v->type == config::ValueType::Null) return {};
  double seconds = -1;
  if (v->type == config::ValueType::Int) seconds = static_cast<double>(v->integer);
  if (v->type == config::ValueType::Float) seconds = std::strtod(v->scalar.c_str(), nullptr);
  if (!(seconds >= 0 && seconds <= kMaxSpreadSeconds)) {
    log::Error("invalid setting, no spread used: mq.reconnectSpread ", v->scalar);
    return {};
  }
  return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds));
}

// One wait of the schedule plus a random part in [0, spread): a fleet that
// lost its broker at the same instant then comes back spread out, not in
// the same second.
void reconnectPause(int attempt) {
  platform::Duration wait = reconnectWait(attempt);
  if (const platform::Duration spread = reconnectSpread(); spread.count() > 0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    wait += platform::Duration(
        std::uniform_int_distribution<platform::Duration::rep>(0, spread.count() - 1)(rng));
  }
  platform::Sleep(wait);
}

// Giving up on the broker ends the worker wherever it happens, also inside a
// task handler that would catch a panic: a worker without connections only
// looks alive, and its supervisor must start a fresh one. The panic record is
// written first.
template <class... A>
[[noreturn]] void giveUp(log::Msg m, const A&... v) {
  if (platform::Stopping()) platform::AwaitStop();
  closeAll();
  log::Write(log::Level::Panic, m.loc, log::FormatMsg(m.text, v...));
  std::fflush(nullptr);
  std::quick_exit(2);
}

}  // namespace

// ---- Connection::Impl ----------------------------------------------------

Connection::Impl::Impl() { link->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Connection::Impl::~Impl() {
  StopPump();
  {
    std::lock_guard lk(link->mu);
    if (link->connNote) link->connNote->TrySend(std::nullopt);
    if (link->chanNote) link->chanNote->TrySend(std::nullopt);
    link->DropConsumers();
    link->DropConfirms();
    link->sockfd = -1;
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

std::unique_lock<std::mutex> LockOrCut(Link& link) {
  using namespace std::chrono_literals;
  std::unique_lock lk(link.mu, std::try_to_lock);
  // Polled rather than a timed lock: the grace is real time, whatever the clock speed.
  const auto end = std::chrono::steady_clock::now() +
                   (platform::Stopping() ? std::chrono::milliseconds(kStopGrace) : kCloseGrace);
  while (!lk.owns_lock() && std::chrono::steady_clock::now() < end) {
    platform::Sleep(10ms);
    (void)lk.try_lock();
  }
  if (lk.owns_lock()) return lk;
  // A write the broker does not read (a resource alarm) or a reply that never
  // comes: shut the socket down so the call fails and lets go.
  const int fd = link.sockfd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  lk.lock();
  return lk;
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
  if (platform::Stopping()) return Error::Make(std::string(kStopping));
  std::lock_guard life(impl_->lifeMu);
  if (platform::Stopping()) return Error::Make(std::string(kStopping));
  auto err = std::make_shared<platform::Channel<Error>>(kErrStreamRoom);
  {
    std::lock_guard lk(impl_->errMu);
    impl_->err = err;
  }
  const std::string protocol = config::RequireString("mq.protocol");
  const std::string host = config::RequireString("mq.host");
  const std::int64_t port = config::RequireInt("mq.port");
  const std::string user = config::RequireString("mq.user");
  const std::string passwd = config::RequireString("mq.passwd");

  DialSettings d;
  d.name = name_;
  d.protocol = protocol;
  d.host = host;
  d.port = static_cast<int>(port);
  d.user = user;
  d.passwd = passwd;
  d.caFile = WorkDir + "config/cacert.pem";
  d.certFile = WorkDir + "config/rmq-client.cert.pem";
  d.keyFile = WorkDir + "config/rmq-client.key.pem";
  auto dialed = Dial(d);
  if (platform::Stopping()) {
    if (dialed) amqp_destroy_connection(*dialed);
    return Error::Make(std::string(kStopping));
  }
  if (!dialed) {
    log::Error("Error in creating rabbitmq connection with ", BrokerUrl(protocol, user, host, port),
               "error is ", dialed.Err());
    return dialed.Err();
  }

  impl_->StopPump();
  Link& link = *impl_->link;
  auto connNote = std::make_shared<CloseNote>(err, "rmq connect err Closed, err is ", true);
  auto chanNote = std::make_shared<CloseNote>(err, "rmq channel err Closed, err is ", false);
  std::uint64_t generation;
  int sockfd;
  {
    std::lock_guard lk(link.mu);
    // A connection still held from before is dropped without a word.
    if (link.connNote) link.connNote->TrySend(std::nullopt);
    if (link.chanNote) link.chanNote->TrySend(std::nullopt);
    link.DropConsumers();
    link.DropConfirms();
    if (link.state) amqp_destroy_connection(link.state);
    link.state = *dialed;
    link.alive = true;
    link.channelOpen = false;
    generation = ++link.generation;
    link.connNote = connNote;
    link.chanNote = chanNote;
    sockfd = amqp_get_sockfd(link.state);
    link.sockfd = sockfd;
    link.plainTcp = d.protocol == "amqp";
  }
  impl_->connNote = connNote;
  impl_->chanNote = chanNote;
  impl_->hasConn = true;
  impl_->pumpStop = false;  // a Close without a pump to join leaves it set
  impl_->pump = platform::Start(name_ + "-pump",
                                [link = impl_->link, generation, sockfd, stop = &impl_->pumpStop] {
                                  PumpLoop(link, generation, sockfd, *stop);
                                });

  std::string failure;
  {
    std::lock_guard lk(link.mu);
    if (!link.alive) {
      failure = kNotOpen;
    } else {
      amqp_channel_open(link.state, kChannel);
      amqp_rpc_reply_t r = amqp_get_rpc_reply(link.state);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        // Confirm mode: the broker answers every publish, so one that must
        // not be lost can wait for its answer (plain publishes ignore theirs).
        amqp_confirm_select(link.state, kChannel);
        r = amqp_get_rpc_reply(link.state);
      }
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        link.channelOpen = true;
        link.publishSeq = 0;
      } else {
        failure = link.Failed(r);
      }
      link.NudgeIfBuffered();
    }
  }
  if (!failure.empty()) {
    if (platform::Stopping()) return Error::Make(std::string(kStopping));
    log::Error(fmt::format("Channel: {}", failure));
    return Error::Make(failure);
  }
  impl_->hasChannel = true;
  chanNote->Arm();
  return {};
}

Error Connection::Close() {
  std::lock_guard life(impl_->lifeMu);
  Link& link = *impl_->link;
  std::string chanErr;
  std::string connErr;
  const bool hadChannel = impl_->hasChannel.exchange(false);
  const bool hadConn = impl_->hasConn.exchange(false);
  // Closed on purpose: the close notes stay silent, even if the socket
  // has to be cut below.
  if (impl_->connNote) impl_->connNote->TrySend(std::nullopt);
  if (impl_->chanNote) impl_->chanNote->TrySend(std::nullopt);
  impl_->pumpStop = true;
  link.Nudge();
  {
    auto lk = LockOrCut(link);
    ++link.generation;  // the pump ends, stale acknowledgements are dropped
    link.DropConsumers();
    link.DropConfirms();
    if (link.state && link.alive)
      amqp_set_rpc_timeout(link.state, platform::Stopping() ? &kStopRpcTimeout : &kCloseRpcTimeout);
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
      link.sockfd = -1;
      if (link.state) amqp_destroy_connection(link.state);
      link.state = nullptr;
    }
  }
  impl_->StopPump();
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
    if (platform::Stopping()) return Error::Make(std::string(kStopping));
    (void)Close();
    // What the old connection still had to report goes with it.
    Err()->CloseDropping();
    if (auto err = Connect()) {
      if (platform::Stopping()) return err;
      log::Error(name_, " mq, reconnect failed, err is ", err);
      if (n >= kLastAttempt || n < 0) {
        giveUp(name_, " mq, reconnect connect err ", err);
      }
      reconnectPause(n);
      ++n;
      continue;
    }
    n = 0;
    if (auto err = BindQueue()) {
      if (platform::Stopping()) return err;
      log::Error(name_, " mq reconnect bind queue failed, err is ", err);
      if (n >= kLastAttempt) {
        giveUp(name_, " mq, reconnect bind queue err ", err);
      }
      reconnectPause(n);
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
    c->Err()->CloseDropping();
  }
}
}  // namespace testing

}  // namespace agent::msgq
