#include "publish/supervise.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "msgq/identity.hpp"
#include "msgq/local_message.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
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

// True when path lies under dir and one of its components below it is tag; a
// ".." anywhere below makes it no plugin path at all.
bool holdsTag(std::string_view path, const std::string& dir, const std::string& tag) {
  if (!path.starts_with(dir)) return false;
  path.remove_prefix(dir.size());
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

bool holdsTagIn(std::string_view path, const PluginMatch& m) {
  for (const auto& dir : m.dirs) {
    if (holdsTag(path, dir, m.tag)) return true;
  }
  return false;
}

bool isFile(std::string_view path, const PluginMatch& m) {
  return std::find(m.files.begin(), m.files.end(), path) != m.files.end();
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// The program a "#!" line starts, by base name: the interpreter itself, or
// for env the first word that is neither an option nor an assignment.
std::string interpreterOf(const std::string& file) {
  auto fd = platform::OpenRegularFile(file);  // a FIFO must not hold the stop
  if (!fd) return "";
  char buf[256];
  const ssize_t n = ::read(fd->get(), buf, sizeof buf);
  if (n < 2 || buf[0] != '#' || buf[1] != '!') return "";
  std::string_view line(buf + 2, static_cast<std::size_t>(n - 2));
  line = line.substr(0, line.find('\n'));
  std::vector<std::string_view> words;
  for (;;) {
    auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find_first_of(" \t\r");
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  if (words.empty()) return "";
  if (baseName(words[0]) != "env") return std::string(baseName(words[0]));
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].starts_with("-") || words[i].find('=') != std::string_view::npos) continue;
    return std::string(baseName(words[i]));
  }
  return "";
}

// Processes whose end the agent itself caused in order to restart them:
// their supervisors restart them without spending the budget. Under Mutex.
std::set<pid_t>& selfRestarts() {
  static std::set<pid_t> pids;
  return pids;
}

std::mutex pluginLocksMu;
std::map<std::string, std::shared_ptr<std::mutex>>& pluginLocks() {
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  return locks;
}

}  // namespace

PluginMatch pluginMatchFor(const std::string& tag, const std::string& file) {
  PluginMatch m;
  m.tag = tag;
  auto addDir = [&](std::string dir) {
    if (dir.empty()) return;
    if (dir.back() != '/') dir += '/';
    if (std::find(m.dirs.begin(), m.dirs.end(), dir) == m.dirs.end()) m.dirs.push_back(dir);
  };
  if (!PluginDir.empty() && PluginDir.back() == '/') {
    addDir(PluginDir);
    addDir(resolved(PluginDir));
  }
  if (file.empty() || m.dirs.empty()) return m;
  // The file as given, with its directory resolved (a script runs under the
  // name it was started by), and wholly resolved (the executable the kernel
  // shows).
  std::vector<std::string> forms{file};
  if (const auto slash = file.rfind('/'); slash != std::string::npos) {
    if (auto dir = resolved(file.substr(0, slash + 1)); !dir.empty()) {
      forms.push_back(dir + file.substr(slash));
    }
  }
  forms.push_back(resolved(file));
  for (const auto& f : forms) {
    if (f.empty() || !holdsTagIn(f, m) || isFile(f, m)) continue;
    m.files.push_back(f);
  }
  if (!m.files.empty()) m.interpreter = interpreterOf(file);
  return m;
}

bool isPluginProcess(const platform::ProcessInfo& p, const PluginMatch& m) {
  const std::string& tag = m.tag;
  if (tag.empty() || tag == "." || tag == ".." || tag.find('/') != std::string::npos) return false;
  if (holdsTagIn(p.exe, m) || isFile(p.exe, m)) return true;
  if (!p.argv.empty() && isFile(p.argv[0], m)) return true;
  // A script's process runs its interpreter: the script's path is its first
  // argument (second for the interpreter's own name) and the kernel names the
  // process after the file it executed. Requiring that name keeps out a
  // process that merely has a plugin path among its arguments.
  if (!p.comm.empty()) {
    for (std::size_t i = 0; i < p.argv.size() && i < 2; ++i) {
      const std::string& a = p.argv[i];
      if (baseName(a).starts_with(p.comm) && holdsTagIn(a, m)) return true;
    }
  }
  // Through "#!/usr/bin/env prog" the process is prog under its own name:
  // then it must be the program the file's first line names, and the file
  // its first argument that is no option.
  if (m.interpreter.empty() || p.argv.empty() || baseName(p.argv[0]) != m.interpreter) {
    return false;
  }
  for (std::size_t i = 1; i < p.argv.size(); ++i) {
    if (!p.argv[i].starts_with("-")) return isFile(p.argv[i], m);
  }
  return false;
}

std::unique_lock<std::mutex> LockPlugin(const std::string& tag) {
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard lk(pluginLocksMu);
    auto& slot = pluginLocks()[tag];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  // Locks are never dropped from the map, so the mutex outlives the lock.
  return std::unique_lock<std::mutex>(*mu);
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
  platform::OrderedJson table = platform::OrderedJson::object();
  for (const auto& [name, st] : PluginCmdMap) {
    platform::OrderedJson item = platform::OrderedJson::object();
    item["Status"] = st.Status;
    item["Pid"] = st.Pid;
    table[name] = std::move(item);
  }
  const std::size_t size =
      msgq::EncodeLocalMessage(kPluginTableMsg, platform::ToJson(table)).size();
  if (size > msgq::kMaxLocalMessage) {
    log::Error("plugin table too large for the daemon, not sent ", PluginCmdMap.size(), size);
    return;
  }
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
  bool selfCaused = false;
  if (cmd) {
    (void)cmd->Wait();  // reap now, under the lock
    selfCaused = selfRestarts().erase(cmd->Pid()) != 0;
  }
  cmd.reset();
  // Restart, or give up, only while the entry still stands for this chain's
  // process. No entry: stopped by a task; Status 0: the worker is shutting
  // down; another id: a task has started the plugin anew (an upgrade whose
  // old process took its time to end). Neither restarting nor reporting the
  // plugin as failed is right then, whatever budget is left.
  auto it = PluginCmdMap.find(tag);
  if (it == PluginCmdMap.end() || it->second.Status != 1 ||
      it->second.Pid != static_cast<int>(lastPid)) {
    return;
  }
  if (tries >= kMaxPluginRestarts && !selfCaused) {
    // Given up: the table must not keep the id of a process that is gone,
    // or a later stop (or the daemon) would signal whoever gets it next.
    PluginCmdMap.erase(it);
    mirrorPluginTableLocked();
    lk.unlock();
    if (msgq::Connection* conn = msgq::GetConnection("publish")) {
      publishPluginFailure(*conn, tag, 5, tag + " 启动失败 ");
    } else {
      log::Error("no publish connection for the plugin report ", tag);
    }
    return;
  }
  // A restart the agent asked for costs nothing from the budget.
  const int spent = selfCaused ? tries : tries + 1;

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
               [tag, next = std::move(next), addr, fresh, spent, lastPid]() mutable {
                 WaitDefunct(tag, std::move(next), addr, fresh, spent, lastPid);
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

namespace {

void killCopiesLocked(const std::string& name, const std::string& file, pid_t recorded) {
  static const std::string agentExe = [] {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }();
  const PluginMatch match = pluginMatchFor(name, file);
  (void)platform::SignalMatching(
      [&](const platform::ProcessInfo& p) {
        if (p.pid == recorded || (!agentExe.empty() && p.exe == agentExe)) return false;
        return isPluginProcess(p, match);
      },
      SIGTERM);
}

}  // namespace

platform::Error killAllLocked(const std::string& name, const std::string& file) {
  pid_t recorded = 0;
  platform::Error err;
  if (auto it = PluginCmdMap.find(name); it != PluginCmdMap.end() && it->second.Pid > 0) {
    recorded = it->second.Pid;
    err = signalPlugin(recorded);
  }
  killCopiesLocked(name, file, recorded);
  return err;
}

void killAll(const std::string& name, const std::string& file) {
  std::lock_guard lk(Mutex);
  (void)killAllLocked(name, file);
}

void restartPlugin(const std::string& tag) {
  std::lock_guard lk(Mutex);
  pid_t recorded = 0;
  if (auto it = PluginCmdMap.find(tag); it != PluginCmdMap.end() && it->second.Pid > 0) {
    recorded = it->second.Pid;
    if (!signalPlugin(recorded)) selfRestarts().insert(recorded);
  }
  killCopiesLocked(tag, "", recorded);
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
