#include "report/socket_loop.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/local_message.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "platform/unix_socket.hpp"
#include "publish/plugin_restore.hpp"
#include "publish/restore.hpp"
#include "publish/state.hpp"
#include "report/forward.hpp"
#include "report/lifecycle.hpp"
#include "report/startup_reports.hpp"
#include "report/state.hpp"

namespace agent::report {
namespace {

using namespace std::chrono_literals;

constexpr double kBootWindowSeconds = 300;
constexpr auto kDockerLimit = 5s;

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

void handleConnection(msgq::Connection& conn, int fd) {
  auto m = msgq::MsgRcv(fd);
  if (!m || m->MsgBody.empty()) return;
  log::Info("recv msg ", m->MsgBody, "===", m->MsgType, "===", selfPid.load());
  const Peer peer = peerOf(fd);
  if (peer.kind == PeerKind::Stranger) return;
  // The status record comes from the daemon only: it rewrites the agent's
  // row and speaks for the agent, which no plugin may do.
  if (m->MsgType == 240 && peer.kind != PeerKind::Daemon) {
    log::Info("unsafe fd package, drop it! ", peer.pid);
    return;
  }
  try {
    HandleLocalMessage(conn, m->MsgType, m->MsgBody, peer.kind == PeerKind::Daemon);
  } catch (const platform::PanicError&) {
    throw;
  } catch (const std::exception& e) {
    // One bad message must not end the loop that every plugin reports through.
    log::Error("local message handling failed, err is ", std::string(e.what()));
  }
}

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
    log::Info("to default msg ", msgBody, "===", msgType);
    report(conn, msgBody, msgType);
  }
}

void LoopRecvPluginMsg(msgq::Connection& conn) {
  stopLoop = false;
  selfPid = ::getpid();
  daemonPid = ::getppid();
  (void)platform::RemoveFile(msgq::AgentSocketPath);
  auto listener = platform::UnixListen(msgq::AgentSocketPath);
  if (!listener) log::Panic("listen error:", listener.Err());
  const platform::Fd FdRecv = std::move(*listener);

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

  for (;;) {
    auto accepted = platform::UnixAccept(FdRecv.get());
    if (stopLoop) return;
    if (!accepted) {
      log::Error("accept error:", accepted.Err());
      // Running out of descriptors fails every accept at once: do not spin.
      platform::Sleep(100ms);
      continue;
    }
    handleConnection(conn, accepted->get());
  }
}

namespace testing {
void StopLoop() {
  stopLoop = true;
  (void)platform::UnixConnect(msgq::AgentSocketPath);
}
}  // namespace testing

}  // namespace agent::report
