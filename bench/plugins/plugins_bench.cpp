// Supervised plugins in the worker's own code.
//  1. 50 plugins (small sleeping scripts) started and supervised: the added
//     resident memory and threads per plugin. Baseline in the same run: 50
//     raw posix_spawn children of the same script, each waited for by a raw
//     std::thread blocked in waitpid.
//  2. One plugin that ends at once, restarted 10 times on the real clock: the
//     interval between the table messages of successive restarts (the 5 s
//     pause plus one start). Baseline: a raw 5 s sleep.
//   build/bench/plugins/plugins_bench
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "msgq/local_message.hpp"
#include "platform/files.hpp"
#include "platform/unix_socket.hpp"
#include "publish/state.hpp"
#include "publish/supervise.hpp"

extern char** environ;

namespace {

using namespace agent;
using Clock = std::chrono::steady_clock;
constexpr int kPlugins = 50;
constexpr int kRestarts = 10;

long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == name) {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Plays the daemon: notes when each type-254 message arrives.
struct Listener {
  std::mutex mu;
  std::vector<Clock::time_point> at;
  int fd = -1;
  std::thread t;
  explicit Listener(const std::string& path) {
    fd = platform::UnixListen(path).Value().release();
    t = std::thread([this] {
      for (;;) {
        auto c = platform::UnixAccept(fd);
        if (!c) return;
        auto m = msgq::MsgRcv(c->get());
        if (m && m->MsgType == 254) {
          std::lock_guard lk(mu);
          at.push_back(Clock::now());
        }
      }
    });
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return at.size();
  }
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/plugins-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  publish::PluginDir = dir + "/plugin/";
  (void)platform::MakeDirs(publish::PluginDir);
  log::Init(dir + "/agent.log", "info");
  db::InitAt(dir + "/agent.db");
  msgq::Sn = "BENCH-PLUGINS";
  msgq::DaemonSocketPath = dir + "/daemon.sock";
  Listener daemon(msgq::DaemonSocketPath);
  const std::string sleeper = publish::PluginDir + "sleeper";
  writeScript(sleeper, "exec sleep 100000");

  // Baseline: raw children, one raw waiting thread each.
  const long rss0 = statusField("VmRSS:");
  const long threads0 = statusField("Threads:");
  std::vector<pid_t> raw;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kPlugins; ++i) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(sleeper.c_str()), nullptr};
    if (::posix_spawn(&pid, sleeper.c_str(), nullptr, nullptr, argv, environ) != 0) return 1;
    raw.push_back(pid);
    waiters.emplace_back([pid] {
      int st = 0;
      ::waitpid(pid, &st, 0);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rssRaw = statusField("VmRSS:") - rss0;
  const long threadsRaw = statusField("Threads:") - threads0;
  for (pid_t pid : raw) ::kill(pid, SIGKILL);
  for (auto& t : waiters) t.join();

  // The worker's supervision.
  const long rss1 = statusField("VmRSS:");
  const long threads1 = statusField("Threads:");
  std::vector<int> pids;
  for (int i = 0; i < kPlugins; ++i) {
    const std::string tag = "p" + std::to_string(i);
    auto p = publish::startPluginProcess(sleeper, "");
    if (!p) return 1;
    pids.push_back((*p)->Pid());
    publish::superviseStarted(tag, std::move(*p), sleeper, "");
  }
  while (daemon.Count() < kPlugins) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rssSup = statusField("VmRSS:") - rss1;
  const long threadsSup = statusField("Threads:") - threads1;
  {
    std::lock_guard lk(publish::Mutex);
    for (auto& [tag, st] : publish::PluginCmdMap) st.Status = 0;
  }
  for (int pid : pids) ::kill(pid, SIGKILL);

  std::printf(
      "%d plugins: supervised %.1f KiB and %.2f threads per plugin; raw %.1f KiB and %.2f "
      "threads per child (ratio %.2f)\n",
      kPlugins, static_cast<double>(rssSup) / kPlugins, static_cast<double>(threadsSup) / kPlugins,
      static_cast<double>(rssRaw) / kPlugins, static_cast<double>(threadsRaw) / kPlugins,
      rssRaw > 0 ? static_cast<double>(rssSup) / static_cast<double>(rssRaw) : 0.0);

  // Restart pause on the real clock.
  const auto r0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double rawSleep = std::chrono::duration<double>(Clock::now() - r0).count();

  const std::string crash = publish::PluginDir + "crash";
  writeScript(crash, "exit 0");
  const std::size_t before = daemon.Count();
  auto p = publish::startPluginProcess(crash, "");
  if (!p) return 1;
  publish::superviseStarted("crash", std::move(*p), crash, "");
  // The start, ten restarts, and the give-up.
  while (daemon.Count() < before + kRestarts + 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<Clock::time_point> at;
  {
    std::lock_guard lk(daemon.mu);
    at.assign(daemon.at.begin() + static_cast<long>(before), daemon.at.end());
  }
  double minS = 1e9, maxS = 0, sum = 0;
  std::printf("restart intervals (s):");
  for (int i = 1; i <= kRestarts; ++i) {
    const double s = std::chrono::duration<double>(at[i] - at[i - 1]).count();
    std::printf(" %.4f", s);
    minS = std::min(minS, s);
    maxS = std::max(maxS, s);
    sum += s;
  }
  std::printf(
      "\nrestart pause: mean %.4f s, min %.4f, max %.4f, last 9 intervals over 9 x 5 s: %+.4f s; "
      "raw "
      "5 s sleep %.4f s (ratio %.4f)\n",
      sum / kRestarts, minS, maxS,
      std::chrono::duration<double>(at[kRestarts] - at[1]).count() - 5.0 * (kRestarts - 1),
      rawSleep, sum / kRestarts / rawSleep);
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(0);
}
