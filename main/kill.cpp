// Stopping stale workers and the plugins of the last table a worker sent.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "log/log.hpp"
#include "main/daemon.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/proc_table.hpp"

namespace agent::main {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> words(const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(name);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool endsWithComponent(const std::string& arg, const std::string& tail) {
  if (arg == tail) return true;
  return arg.size() > tail.size() &&
         arg.compare(arg.size() - tail.size(), tail.size(), tail) == 0 &&
         arg[arg.size() - tail.size() - 1] == '/';
}

// The plugin table {"name":{"Status":s,"Pid":p},...}; any mistyped value
// refuses the whole table.
platform::Result<msgq::PluginTable> decodeTable(const std::string& text) {
  auto parsed = platform::ParseJson(text);
  if (!parsed) return parsed.Err();
  if (!parsed->is_object()) {
    return platform::Error::Make("json: cannot unmarshal " + std::string(parsed->type_name()) +
                                 " into plugin table");
  }
  msgq::PluginTable table;
  for (const auto& [name, v] : parsed->items()) {
    msgq::PluginStatus st;
    if (!v.is_null()) {
      if (!v.is_object()) {
        return platform::Error::Make("json: cannot unmarshal " + std::string(v.type_name()) +
                                     " into PluginStatus");
      }
      if (const auto* s = platform::FindField(v, "Status")) {
        if (auto err = platform::DecodeValue(*s, st.Status)) return err;
      }
      if (const auto* p = platform::FindField(v, "Pid")) {
        if (auto err = platform::DecodeValue(*p, st.Pid)) return err;
      }
    }
    table[name] = st;
  }
  return table;
}

}  // namespace

bool CommandLineHas(const std::vector<std::string>& argv, const std::string& name) {
  const auto want = words(name);
  if (want.empty()) return false;
  for (std::size_t i = 0; i + want.size() <= argv.size(); ++i) {
    if (!endsWithComponent(argv[i], want[0])) continue;
    bool all = true;
    for (std::size_t k = 1; k < want.size() && all; ++k) all = argv[i + k] == want[k];
    if (all) return true;
  }
  return false;
}

void killAll(const std::string& name) {
  // Boxes of vendor "NT" in mode "arm" used to be served by a process listing
  // and the others by a pattern; both come down to the same thing: the
  // processes whose command line holds name, matched literally, get SIGTERM.
  platform::SignalMatching(
      [&name](const platform::ProcessInfo& p) { return CommandLineHas(p.argv, name); }, SIGTERM);
}

void killAgentAndPlugin() {
  killAll("agent.x86 -B");
  platform::Sleep(1s);
  msgq::PluginTable table;
  {
    std::lock_guard lk(DaemonMutex);
    if (Daemon.PluginCmdMapStr.empty()) return;
    auto decoded = decodeTable(Daemon.PluginCmdMapStr);
    if (!decoded) {
      log::Error("fail to Unmarshal pluginHandle ", decoded.Err());
      return;
    }
    Daemon.PluginCmdMap = *decoded;
    Daemon.PluginCmdMapStr.clear();
    table = std::move(*decoded);
  }
  for (const auto& [name, st] : table) {
    if (st.Pid == 0) continue;
    log::Info("kill", st.Pid);
    // Only a single process: 1, negative ids (process groups) and the daemon
    // itself are not plugins.
    if (st.Pid < 0 || st.Pid == 1 || st.Pid == ::getpid()) {
      log::Error("refusing to kill " + std::to_string(st.Pid) + ": not a plugin process id");
      continue;
    }
    if (::kill(st.Pid, SIGTERM) != 0) {
      const int e = errno;
      log::Error("exit status 1: kill: (" + std::to_string(st.Pid) + ") - " + std::strerror(e));
    }
  }
}

}  // namespace agent::main
