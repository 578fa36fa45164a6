#include "publish/supervise.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "msgq/identity.hpp"
#include "msgq/local_message.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "publish/state.hpp"

namespace agent::publish {

namespace {

using namespace std::chrono_literals;

constexpr int kPluginTableMsg = 254;

// Waits until pid has ended without reaping it: while it stays a zombie its id
// cannot be handed to another process, so whoever holds Mutex may still
// signal it safely. The reaping happens under Mutex.
void waitExited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return;
    if (errno != EINTR) return;
  }
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True when path lies under pluginDir and one of its components below it is
// tag; a ".." anywhere below makes it no plugin path at all.
bool holdsTag(std::string_view path, const std::string& pluginDir, const std::string& tag) {
  if (!path.starts_with(pluginDir)) return false;
  path.remove_prefix(pluginDir.size());
  bool found = false;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") return false;
    if (part == tag) found = true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return found;
}

}  // namespace

bool isPluginProcess(const platform::ProcessInfo& p, const std::string& pluginDir,
                     const std::string& tag) {
  if (pluginDir.empty() || pluginDir.back() != '/') return false;
  if (tag.empty() || tag == "." || tag == ".." || tag.find('/') != std::string::npos) return false;
  if (holdsTag(p.exe, pluginDir, tag)) return true;
  // A script's process runs its interpreter: the script's path is its first
  // argument (second for the interpreter's own name) and the kernel names the
  // process after the file it executed. Requiring that name keeps out a
  // process that merely has a plugin path among its arguments.
  if (p.comm.empty()) return false;
  for (std::size_t i = 0; i < p.argv.size() && i < 2; ++i) {
    const std::string& a = p.argv[i];
    if (!baseName(a).starts_with(p.comm)) continue;
    if (holdsTag(a, pluginDir, tag)) return true;
  }
  return false;
}

platform::Result<std::shared_ptr<platform::Process>> startPluginProcess(const std::string& addr,
                                                                        const std::string& param) {
  std::vector<std::string> argv{addr};
  if (!param.empty()) argv.push_back(param);
  platform::SpawnOptions opts;
  opts.out = platform::Stream::Null;
  opts.err = platform::Stream::Null;
  auto p = platform::Process::Start(argv, opts);
  if (!p) return p.Err();
  return std::shared_ptr<platform::Process>(std::move(*p));
}

void mirrorPluginTableLocked() {
  msgq::ReportPluginStatus2Msgq(msgq::DaemonSocketPath, kPluginTableMsg, PluginCmdMap);
}

void superviseStarted(const std::string& tag, std::shared_ptr<platform::Process> cmd,
                      const std::string& addr, const std::string& param) {
  const pid_t pid = cmd->Pid();
  {
    std::lock_guard lk(Mutex);
    PluginCmdMap[tag] = msgq::PluginStatus{1, static_cast<int>(pid)};
    mirrorPluginTableLocked();
  }
  platform::Go("supervise " + tag, [tag, cmd = std::move(cmd), addr, param, pid]() mutable {
    WaitDefunct(tag, std::move(cmd), addr, param, 0, pid);
  });
}

std::string getParamFromSql(const std::string& id) {
  std::string param;
  if (db::QueryOne("select param from tag where id = ? and sn = ?", {&param}, {id, msgq::Sn})) {
    return "";
  }
  return param;
}

void WaitDefunct(const std::string& tag, std::shared_ptr<platform::Process> cmd,
                 const std::string& addr, const std::string& /*param: read afresh*/, int tries,
                 pid_t lastPid) {
  if (cmd) waitExited(cmd->Pid());

  std::unique_lock lk(Mutex);
  if (cmd) (void)cmd->Wait();  // reap now, under the lock
  cmd.reset();
  if (tries >= kMaxPluginRestarts) {
    // Given up: the table must not keep the id of a process that is gone,
    // or a later stop (or the daemon) would signal whoever gets it next.
    auto it = PluginCmdMap.find(tag);
    if (it != PluginCmdMap.end() && it->second.Pid == static_cast<int>(lastPid)) {
      PluginCmdMap.erase(it);
      mirrorPluginTableLocked();
    }
    lk.unlock();
    if (msgq::Connection* conn = msgq::GetConnection("publish")) {
      publishPluginFailure(*conn, tag, 5, tag + " 启动失败 ");
    } else {
      log::Error("no publish connection for the plugin report ", tag);
    }
    return;
  }

  // Restart only while the entry still stands for this chain's process: an
  // entry with another id means a task has started the plugin anew (an
  // upgrade whose old process took its time to end), and restarting the old
  // one would run the plugin twice and lose the new process from the table.
  auto it = PluginCmdMap.find(tag);
  if (it == PluginCmdMap.end() || it->second.Status != 1 ||
      it->second.Pid != static_cast<int>(lastPid)) {
    return;
  }

  const std::string fresh = getParamFromSql(tag);
  std::shared_ptr<platform::Process> next;
  auto started = startPluginProcess(addr, fresh);
  if (!started) {
    log::Error("run plugin failed, plugin is ", tag, ", err is ", started.Err());
  } else {
    next = std::move(*started);
    log::Info("RESTART!!!!!!!", tag);
    platform::Sleep(5s);
    lastPid = next->Pid();
    PluginCmdMap[tag] = msgq::PluginStatus{1, static_cast<int>(lastPid)};
    mirrorPluginTableLocked();
  }
  platform::Go("supervise " + tag,
               [tag, next = std::move(next), addr, fresh, tries, lastPid]() mutable {
                 WaitDefunct(tag, std::move(next), addr, fresh, tries + 1, lastPid);
               });
}

platform::Error signalPlugin(pid_t pid) {
  // Supervisors reap only under Mutex, so a recorded plugin that has ended is
  // still our zombie child; an id that is no child of ours any more has been
  // reaped and may belong to anyone now.
  siginfo_t info{};
  if (pid <= 0 ||
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return platform::Error::Make("process " + std::to_string(pid) + " is not a running plugin");
  }
  if (::kill(pid, SIGTERM) != 0) return platform::Error::FromErrno(errno, "kill");
  return {};
}

void killAllLocked(const std::string& name) {
  pid_t recorded = 0;
  if (auto it = PluginCmdMap.find(name); it != PluginCmdMap.end() && it->second.Pid > 0) {
    recorded = it->second.Pid;
    (void)signalPlugin(recorded);
  }
  const std::string dir = PluginDir;
  (void)platform::SignalMatching(
      [&](const platform::ProcessInfo& p) {
        return p.pid != recorded && isPluginProcess(p, dir, name);
      },
      SIGTERM);
}

void killAll(const std::string& name) {
  std::lock_guard lk(Mutex);
  killAllLocked(name);
}

void publishPluginFailure(msgq::Connection& conn, const std::string& tag, int flag,
                          const std::string& msg) {
  platform::Json r = platform::Json::object();
  r["Sn"] = msgq::Sn;
  r["Vendor"] = msgq::Vendor;
  r["Organization"] = msgq::Organization;
  r["Pipe"] = msgq::Pipe;
  r["Mode"] = msgq::Mode;
  r["MsgId"] = 200;
  r["Flag"] = flag;
  r["Tag"] = tag;
  r["Msg"] = msg;
  r["TimeStamp"] = platform::UnixSeconds();
  std::string text;
  try {
    text = platform::ToJson(r);
  } catch (const std::exception& e) {
    log::Error("json failed, err is ", e.what());
    return;
  }
  log::Info(text);
  for (const char* key : {"agent.report.error", "agent.report.askForPlugin"}) {
    platform::Go("pluginReport",
                 [c = &conn, text, k = std::string(key)] { (void)c->Publish(text, k); });
  }
}

}  // namespace agent::publish
