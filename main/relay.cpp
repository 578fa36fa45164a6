// The daemon socket: start-status requests, plugin tables and self-updates
// from the daemon's own worker.
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "log/log.hpp"
#include "main/daemon.hpp"
#include "main/entry.hpp"
#include "msgq/local_message.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/unix_socket.hpp"
#include "publish/task_message.hpp"

namespace agent::main {
namespace {

using namespace std::chrono_literals;

constexpr int kAnswerAttempts = 3;

// A worker has the update outcome: it is reported once, so it goes, journal
// included, and later requests get the worker's own start status.
void toldOutcome(std::uint64_t serial) {
  {
    std::lock_guard lk(DaemonMutex);
    if (Daemon.OutcomeSerial != serial || !Daemon.UpdateStatusRet) return;
    Daemon.UpdateStatusRet.reset();
    if (Daemon.MsgJsonOutcome == serial) {
      Daemon.MsgJson = Daemon.StartStatus;
      Daemon.MsgJsonOutcome = 0;
    }
  }
  // Only the relay task runs updates, so no newer journal exists meanwhile.
  (void)platform::RemoveFile(WorkDir + std::string(kUpdateJournal));
}

void answerStatus() {
  platform::Json rec;
  std::uint64_t outcome = 0;
  {
    std::lock_guard lk(DaemonMutex);
    if (Daemon.MsgJson) rec = *Daemon.MsgJson;
    outcome = Daemon.MsgJsonOutcome;
  }
  for (int attempt = 1; attempt <= kAnswerAttempts; ++attempt) {
    if (!msgq::ReportJson2Msgq(msgq::AgentSocketPath, 240, rec)) {
      if (outcome != 0) toldOutcome(outcome);
      return;
    }
    if (attempt < kAnswerAttempts) platform::Sleep(1s);
  }
  log::Info("send to agent 3 times failed,drop it!");
}

void handle(const msgq::LocalMessage& m) {
  switch (m.MsgType) {
    case 253:
      answerStatus();
      break;
    case 254: {
      std::lock_guard lk(DaemonMutex);
      Daemon.PluginCmdMapStr = m.MsgBody;
      break;
    }
    case 255:
      updateAgent(m.MsgBody);
      break;
    default:
      log::Info("to default msg ", publish::MaskTaskBody(m.MsgBody), "===", m.MsgType);
  }
}

// Clears the path and listens there; logs why not.
platform::Result<platform::Fd> listenAt(const std::string& path) {
  // Whatever stands at the path (an old socket, or something another local
  // user planted to keep the daemon from listening) goes, without following
  // a link.
  if (auto cleared = platform::ClearSocketPath(path); !cleared) {
    log::Error("clear daemon socket path failed, err is ", cleared.Err());
  } else if (!cleared->movedTo.empty()) {
    log::Error("daemon socket path was taken, moved aside: ", cleared->kind, cleared->movedTo);
  } else if (!cleared->kind.empty() && cleared->kind != "socket") {
    log::Error("daemon socket path was taken, removed: ", cleared->kind);
  }
  auto listener = platform::UnixListen(path);
  if (!listener) log::Error("listen error:", listener.Err());
  return listener;
}

}  // namespace

void LoopRecvAgentMsg() {
  const std::string path = msgq::DaemonSocketPath;
  // The daemon keeps its worker alive without the socket too: a path it
  // cannot take now is tried again, never a reason to end.
  auto listener = listenAt(path);
  while (!listener) {
    platform::Sleep(10s);
    listener = listenAt(path);
  }
  const uid_t self = ::geteuid();
  for (;;) {
    auto conn = platform::UnixAccept(listener->get());
    if (!conn) {
      log::Error("accept error:", conn.Err());
      // Out of descriptors and the like: do not spin.
      platform::Sleep(100ms);
      continue;
    }
    // Only our own user's processes (in practice the worker) are heard.
    auto cred = platform::PeerCredentialsOf(conn->get());
    if (!cred || cred->uid != self) continue;
    auto m = msgq::MsgRcv(conn->get());
    if (!m || m->MsgBody.empty()) continue;
    // An update task may carry account data in its parameter.
    log::Info("recv msg ", publish::MaskTaskBody(m->MsgBody), "===", m->MsgType);
    handle(*m);
  }
}

}  // namespace agent::main
