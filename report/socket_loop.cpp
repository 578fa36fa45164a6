#include "report/socket_loop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/local_message.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "platform/text.hpp"
#include "platform/unix_socket.hpp"
#include "publish/plugin_restore.hpp"
#include "publish/restore.hpp"
#include "publish/state.hpp"
#include "publish/task_message.hpp"
#include "report/forward.hpp"
#include "report/lifecycle.hpp"
#include "report/startup_reports.hpp"
#include "report/state.hpp"

namespace agent::report {
namespace {

using namespace std::chrono_literals;

constexpr double kBootWindowSeconds = 300;
constexpr auto kDockerLimit = 5s;
// Reports read while the handler waits for the broker: enough for a long
// reconnect wait at the rate plugins report, small enough for the box.
constexpr std::size_t kMaxQueuedReports = 10000;
constexpr std::size_t kMaxQueuedBytes = 8 << 20;
// Connections being read at once; more wait in the listen backlog.
constexpr std::size_t kMaxOpenConnections = 256;

std::atomic<bool> stopLoop{false};
// The worker's own and its parent's (the daemon's) process ids, taken once:
// a worker whose daemon died must not take whoever adopts it for the daemon.
std::atomic<pid_t> selfPid{0};
std::atomic<pid_t> daemonPid{0};

pid_t parentPid() {
  pid_t p = daemonPid.load();
  if (p == 0) daemonPid = p = ::getppid();
  return p;
}

bool isErrorReportType(int t) {
  if (t >= 100 && t <= 105) return true;
  switch (t) {
    case 120:
    case 121:
    case 140:
    case 141:
    case 150:
    case 151:
    case 160:
    case 161:
    case 170:
    case 171:
    case 190:
    case 191:
      return true;
    default:
      return false;
  }
}

enum class PeerKind { Stranger, Daemon, Plugin };
struct Peer {
  PeerKind kind = PeerKind::Stranger;
  pid_t pid = 0;
};

Peer peerOf(int fd) {
  auto cred = platform::PeerCredentialsOf(fd);
  if (!cred) return {};
  const pid_t pid = cred->pid;
  // A peer outside our pid namespace shows as 0; it is nobody we know.
  if (pid > 0 && pid == parentPid()) return {PeerKind::Daemon, pid};
  std::lock_guard lk(publish::Mutex);
  if (pid > 0) {
    for (const auto& [name, st] : publish::PluginCmdMap) {
      if (st.Pid == pid) return {PeerKind::Plugin, pid};
    }
  }
  log::Info("unsafe fd package, drop it! ", pid);
  return {PeerKind::Stranger, pid};
}

// The number the docker command printed, line feeds at both ends removed; 0
// when it printed anything else.
long parseCount(std::string text) {
  while (!text.empty() && text.front() == '\n') text.erase(0, 1);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stol(text);
}

// Account data in a body is masked in the log as in the publish-failure line.
// Only a body that may name it is parsed for that: the member's name in any
// case, or escapes that could spell it.
bool mayHoldAccountData(std::string_view body) {
  if (body.find("\\u") != std::string_view::npos) return true;
  constexpr std::string_view kName = "pppoe_info";
  const auto it = std::search(body.begin(), body.end(), kName.begin(), kName.end(),
                              [](char a, char b) { return platform::LowerAscii(a) == b; });
  return it != body.end();
}

std::string bodyForLog(const std::string& body) {
  return mayHoldAccountData(body) ? publish::MaskTaskBody(body) : body;
}

// One message waiting for its handler.
struct Job {
  int type = 0;
  std::string body;
  bool fromDaemon = false;
};

// Messages in arrival order between the reading loop and the handler: the
// loop never waits for the broker, and what it has read waits here, within
// bounds, until the handler has published what came before.
class JobQueue {
 public:
  bool Push(Job job) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || jobs_.size() >= kMaxQueuedReports ||
          bytes_ + job.body.size() > kMaxQueuedBytes)
        return false;
      bytes_ += job.body.size();
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<Job> Pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    bytes_ -= job.body.size();
    return job;
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

void handleJobs(msgq::Connection& conn, JobQueue& jobs) {
  while (auto job = jobs.Pop()) {
    try {
      HandleLocalMessage(conn, job->type, job->body, job->fromDaemon);
    } catch (const platform::PanicError&) {
      throw;
    } catch (const std::exception& e) {
      // One bad message must not end the handler that every plugin reports through.
      log::Error("local message handling failed, err is ", std::string(e.what()));
    }
  }
}

// A connection whose message has not arrived whole yet.
struct Reading {
  platform::Fd fd;
  Peer peer;
  std::string bytes;
  msgq::FrameScanner frame;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t serial = 0;
};

// The reading half of the loop: every connection is read as its bytes come,
// so a slow or silent sender holds only its own connection, for at most the
// read deadline, and a message is taken as soon as its frame is whole.
class Reader {
 public:
  Reader(int listenFd, JobQueue& jobs) : listenFd_(listenFd), jobs_(jobs) {
    epoll_ = platform::Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) log::Panic("listen error:", platform::Error::FromErrno(errno, "epoll_create1"));
    watch(listenFd_, EPOLL_CTL_ADD, EPOLLIN);
    scratch_.resize(msgq::kMaxLocalMessage);
  }

  void Run() {
    epoll_event events[64];
    for (;;) {
      if (stopLoop) return;
      const int n = ::epoll_wait(epoll_.get(), events, 64, timeoutMs());
      if (stopLoop) return;
      if (n < 0 && errno != EINTR) {
        log::Error("accept error:", platform::Error::FromErrno(errno, "epoll_wait"));
        platform::Sleep(100ms);
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == listenFd_) {
          acceptAll();
        } else {
          readMore(events[i].data.fd);
        }
      }
      expire();
    }
  }

 private:
  void watch(int fd, int op, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    (void)::epoll_ctl(epoll_.get(), op, fd, &ev);
  }

  int timeoutMs() const {
    if (deadlines_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadlines_.front().first - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  }

  void acceptAll() {
    // A bounded batch, so connections already open get their turn.
    for (int i = 0; i < 64; ++i) {
      if (reading_.size() >= kMaxOpenConnections) {
        // The rest wait in the backlog until a connection is done.
        watch(listenFd_, EPOLL_CTL_MOD, 0);
        listening_ = false;
        return;
      }
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        log::Error("accept error:", platform::Error::FromErrno(errno, "accept"));
        // Running out of descriptors fails every accept at once: do not spin.
        platform::Sleep(100ms);
        return;
      }
      accepted(platform::Fd(fd));
    }
  }

  // Who is there is known before a byte is read: a stranger gets nothing.
  void accepted(platform::Fd fd) {
    const Peer peer = peerOf(fd.get());
    if (peer.kind == PeerKind::Stranger) return;
    // Most senders have written the whole message before it is accepted.
    const ssize_t n = ::recv(fd.get(), scratch_.data(), scratch_.size(), 0);
    Reading r;
    if (n > 0) {
      const std::string_view got(scratch_.data(), static_cast<std::size_t>(n));
      if (r.frame.Complete(got) || got.size() == scratch_.size()) {
        take(got, peer);
        return;
      }
      r.bytes.assign(got);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return;  // gone without a word
    }
    r.peer = peer;
    r.deadline = std::chrono::steady_clock::now() + msgq::LocalReadDeadline;
    r.serial = ++serial_;
    const int key = fd.get();
    r.fd = std::move(fd);
    watch(key, EPOLL_CTL_ADD, EPOLLIN);
    deadlines_.emplace_back(r.deadline, std::pair{key, r.serial});
    reading_.emplace(key, std::move(r));
  }

  void readMore(int fd) {
    auto it = reading_.find(fd);
    if (it == reading_.end()) return;
    Reading& r = it->second;
    for (;;) {
      const std::size_t room = msgq::kMaxLocalMessage - r.bytes.size();
      const ssize_t n = ::recv(fd, scratch_.data(), room, 0);
      if (n > 0) {
        r.bytes.append(scratch_.data(), static_cast<std::size_t>(n));
        if (r.frame.Complete(r.bytes) || r.bytes.size() == msgq::kMaxLocalMessage) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
      break;  // the sender closed (or the connection failed): what came is the message
    }
    finish(it);
  }

  void finish(std::unordered_map<int, Reading>::iterator it) {
    Reading r = std::move(it->second);
    reading_.erase(it);
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, r.fd.get(), nullptr);
    if (!r.bytes.empty()) take(r.bytes, r.peer);
    if (!listening_) {
      watch(listenFd_, EPOLL_CTL_MOD, EPOLLIN);
      listening_ = true;
    }
  }

  // A sender that has not completed its message by the deadline: what came
  // is all there is (a silent one is closed without a word).
  void expire() {
    const auto now = std::chrono::steady_clock::now();
    while (!deadlines_.empty() && deadlines_.front().first <= now) {
      const auto [fd, serial] = deadlines_.front().second;
      deadlines_.pop_front();
      auto it = reading_.find(fd);
      if (it != reading_.end() && it->second.serial == serial) finish(it);
    }
  }

  void take(std::string_view raw, const Peer& peer) {
    msgq::LocalMessage m = msgq::DecodeLocalMessage(raw);
    if (m.MsgBody.empty()) return;
    log::Info("recv msg ", bodyForLog(m.MsgBody), "===", m.MsgType, "===", selfPid.load());
    // The status record comes from the daemon only: it rewrites the agent's
    // row and speaks for the agent, which no plugin may do.
    if (m.MsgType == 240 && peer.kind != PeerKind::Daemon) {
      log::Info("unsafe fd package, drop it! ", peer.pid);
      return;
    }
    const int type = m.MsgType;
    if (!jobs_.Push(Job{type, std::move(m.MsgBody), peer.kind == PeerKind::Daemon}))
      log::Error("report queue full, drop it! msg type is ", type);
  }

  const int listenFd_;
  JobQueue& jobs_;
  platform::Fd epoll_;
  bool listening_ = true;
  std::vector<char> scratch_;
  std::unordered_map<int, Reading> reading_;
  // Deadlines in the order they fall (each is accept time + the same span).
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::pair<int, std::uint64_t>>>
      deadlines_;
  std::uint64_t serial_ = 0;
};

}  // namespace

bool IsSafeFd(int fd) { return peerOf(fd).kind != PeerKind::Stranger; }

bool isDockerRun() {
  struct Shell {
    std::mutex mu;
    pid_t pid = -1;
    bool ended = false;
  };
  auto shell = std::make_shared<Shell>();
  // Room for both the count and the timer, so neither task ever blocks.
  auto first = std::make_shared<platform::Channel<std::optional<long>>>(2);
  platform::Go("isDockerRun", [shell, first] {
    long count = 0;
    auto proc = platform::Process::Start(DockerCountCommand, {});
    if (proc) {
      {
        std::lock_guard lk(shell->mu);
        shell->pid = (*proc)->Pid();
      }
      auto status = (*proc)->Wait();
      {
        std::lock_guard lk(shell->mu);
        shell->ended = true;
      }
      if (status && *status == 0) count = parseCount((*proc)->Stdout());
    }
    (void)first->TrySend(count);
  });
  platform::Go("isDockerRun-timer", [first] {
    platform::Sleep(kDockerLimit);
    (void)first->TrySend(std::nullopt);
  });
  const auto got = first->Recv();
  if (got && *got) return **got > 1;
  std::lock_guard lk(shell->mu);
  if (shell->pid > 0 && !shell->ended) ::kill(shell->pid, SIGKILL);
  return true;
}

bool isBootRestoreNeeded() {
  if (getOsRunTime() < kBootWindowSeconds) return true;
  return !isDockerRun();
}

void HandleLocalMessage(msgq::Connection& conn, int msgType, const std::string& msgBody,
                        bool fromDaemon) {
  if (msgType >= 1 && msgType <= 15) {
    report(conn, msgBody, msgType);
  } else if (isErrorReportType(msgType)) {
    errHandle(conn, msgBody, msgType);
  } else if (msgType == 240) {
    if (fromDaemon) agentHandle(conn, msgBody, msgType);
  } else if (msgType >= 501 && msgType <= 505) {
    if (!isAlreadyCallPublish()) initCheckReportHandle(msgBody, msgType, conn);
  } else {
    log::Info("to default msg ", bodyForLog(msgBody), "===", msgType);
    report(conn, msgBody, msgType);
  }
}

void LoopRecvPluginMsg(msgq::Connection& conn) {
  selfPid = ::getpid();
  daemonPid = ::getppid();
  // Whatever stands at the path (an old socket, or something planted there to
  // keep the worker from listening) goes, without following a link.
  if (auto cleared = platform::ClearSocketPath(msgq::AgentSocketPath); !cleared) {
    log::Error("clear report socket path failed, err is ", cleared.Err());
  } else if (!cleared->movedTo.empty()) {
    log::Error("report socket path was taken, moved aside: ", cleared->kind, cleared->movedTo);
  } else if (!cleared->kind.empty() && cleared->kind != "socket") {
    log::Error("report socket path was taken, removed: ", cleared->kind);
  }
  auto listener = platform::UnixListen(msgq::AgentSocketPath);
  if (!listener) log::Panic("listen error:", listener.Err());
  const platform::Fd FdRecv = std::move(*listener);
  if (::fcntl(FdRecv.get(), F_SETFL, ::fcntl(FdRecv.get(), F_GETFL) | O_NONBLOCK) != 0)
    log::Panic("listen error:", platform::Error::FromErrno(errno, "fcntl"));

  std::string checksum;
  (void)db::QueryOne("select checksum from flow", {&checksum});
  FlowInfoMd5 = checksum;

  platform::Go("CheckSql2RestartAllPlugin", [&conn] { publish::CheckSql2RestartAllPlugin(conn); });
  if (isBootRestoreNeeded()) {
    platform::Go("CheckSql2RestartAllNetworkAndBusiness",
                 [&conn] { publish::CheckSql2RestartAllNetworkAndBusiness(conn); });
  } else {
    publish::AllFree = true;
  }

  // Messages are handled one at a time, in arrival order, on a task of their
  // own: the flow store and AutoCheck keep a single writer, and a handler
  // waiting for the broker does not stop the reading.
  JobQueue jobs;
  std::thread handler =
      platform::Start("report-handler", [&conn, &jobs] { handleJobs(conn, jobs); });
  Reader reader(FdRecv.get(), jobs);
  reader.Run();
  jobs.Close();
  handler.join();
  // Cleared only here: a stop asked for before the loop got going still holds.
  stopLoop = false;
}

namespace testing {
void StopLoop() {
  stopLoop = true;
  (void)platform::UnixConnect(msgq::AgentSocketPath);
}
}  // namespace testing

}  // namespace agent::report
