// The built agent as a box runs it: the daemon (-D) supervising its worker,
// both idle on the broker with heartbeats flowing. Reports the proportional set
// size (smaps_rollup), threads and wake-ups per second of each over a window
// (default 60 s), then kills the worker with SIGKILL and times how long until
// the next worker consumes its queue again.
//
// The daemon stops every "agent.x86 -B" it can see, so it runs in a PID
// namespace of its own, with a private /tmp for its fixed socket paths.
//   scripts/broker.sh start && build/bench/daemon/idle_daemon_bench [seconds]
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/proc_table.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

namespace {

using namespace agent::testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long kbField(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
  }
  return -1;
}

struct Counts {
  long long switches = 0;
  int threads = 0;
};

Counts counts(pid_t pid) {
  Counts c;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return c;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string t = dir + "/" + e->d_name + "/status";
    c.switches += kbField(t, "voluntary_ctxt_switches") + kbField(t, "nonvoluntary_ctxt_switches");
    ++c.threads;
  }
  ::closedir(d);
  return c;
}

pid_t find(const std::string& exe, const std::string& mode) {
  for (const auto& p : agent::platform::ListProcesses()) {
    if (p.argv.size() >= 2 && p.argv[0] == exe && p.argv[1] == mode) return p.pid;
  }
  return 0;
}

bool consumed(const std::string& queue) {
  const auto r = BrokerCtl({"-q", "-s", "list_queues", "name", "consumers"});
  return r.out.find(queue + "\t1") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (!BrokerUp()) {
    std::cerr << "broker not running: scripts/broker.sh start\n";
    return 1;
  }
  // Outside /tmp, which the daemon's namespace replaces.
  char tmpl[] = "/var/tmp/agent-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/tmp");
  WriteText(root + "/sn", "BENCH-DAEMON\n");
  const std::string dir = MakeWorkDir(root, {"prod", WorkerYaml(root, {{"heart.time", "60"}}), ""});
  const std::string exe = dir + "/agent.x86";
  const std::string queue = "BENCH-DAEMON.agent.publish.system";
  int status = 1;
  {
    BackgroundProcess ns({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--mount",
                          "--propagation", "private", "--kill-child", "/bin/sh", "-c",
                          "mount --bind \"$0\" /tmp && exec \"$1\" -D prod", root + "/tmp", exe},
                         dir);
    const auto ready = [&](std::chrono::seconds limit) {
      const auto end = Clock::now() + limit;
      while (Clock::now() < end && !consumed(queue)) std::this_thread::sleep_for(50ms);
      return consumed(queue);
    };
    if (!ready(60s)) {
      std::cerr << "the worker never consumed\n";
    } else {
      std::this_thread::sleep_for(10s);  // start-up done
      const pid_t daemon = find(exe, "-D"), worker = find(exe, "-B");
      const Counts d0 = counts(daemon), w0 = counts(worker);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const Counts d1 = counts(daemon), w1 = counts(worker);
      const auto rollup = [](pid_t p, const char* f) {
        return kbField("/proc/" + std::to_string(p) + "/smaps_rollup", f);
      };
      const long long dp = rollup(daemon, "Pss"), wp = rollup(worker, "Pss");
      // The floor, beside them, so the libraries' shared pages are split the
      // same way: both measured again once it is up.
      BackgroundProcess floor({IDLE_BASELINE}, root);
      std::this_thread::sleep_for(1s);
      const long long wp2 = rollup(worker, "Pss"), fp = rollup(floor.Pid(), "Pss");
      const long long wr = rollup(worker, "Rss"), fr = rollup(floor.Pid(), "Rss");
      const auto own = [&](pid_t p) {
        return rollup(p, "Private_Clean") + rollup(p, "Private_Dirty");
      };
      const long long wu = own(worker), fu = own(floor.Pid());
      (void)floor.Stop(SIGKILL);
      std::printf("idle over %d s      PSS kB   threads  wake-ups/s\n", seconds);
      std::printf("daemon            %8lld  %7d  %10.2f\n", dp, d1.threads,
                  static_cast<double>(d1.switches - d0.switches) / seconds);
      std::printf("worker            %8lld  %7d  %10.2f\n", wp, w1.threads,
                  static_cast<double>(w1.switches - w0.switches) / seconds);
      std::printf(
          "both              %8lld  %7d  %10.2f\n", dp + wp, d1.threads + w1.threads,
          static_cast<double>(d1.switches - d0.switches + w1.switches - w0.switches) / seconds);
      std::printf(
          "worker vs the same libraries initialised and idle: PSS %lld / %lld kB = %.2f x,"
          " RSS %lld / %lld kB = %.2f x, its own pages %lld / %lld kB\n",
          wp2, fp, static_cast<double>(wp2) / static_cast<double>(fp), wr, fr,
          static_cast<double>(wr) / static_cast<double>(fr), wu, fu);
      // Worker death to the next worker consuming: its consumer task is up when
      // it logs its start-up report (the step right after). The floor is the
      // daemon's two 1 s pauses; the rest is the worker's own start-up.
      const std::string log = root + "/agent.log";
      const auto reports = [&] {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);)
          n += line.find("#####InitReport") != line.npos;
        return n;
      };
      const int before = reports();
      const auto t0 = Clock::now();
      ::kill(worker, SIGKILL);
      while (reports() == before && Clock::now() - t0 < 60s) std::this_thread::sleep_for(5ms);
      if (reports() > before) {
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("worker killed -> next worker consuming: %.2f s (floor 2.00 s)\n", s);
        status = 0;
      }
    }
    // unshare ignores SIGTERM while it waits: stop the daemon itself.
    if (const pid_t daemon = find(exe, "-D")) ::kill(daemon, SIGTERM);
    (void)ns.Stop(0);
  }
  BrokerClient().DeleteQueue(queue);
  std::filesystem::remove_all(root);
  return status;
}
