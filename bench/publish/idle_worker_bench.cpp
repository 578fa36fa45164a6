// Resident memory and wake-ups per second of an idle worker connected to the
// broker, measured over a minute from /proc.
//   scripts/broker.sh start && build/bench/publish/idle_worker_bench [seconds]
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

namespace {

using namespace agent::testsupport;

std::string field(const std::string& statusFile, const std::string& name) {
  std::ifstream in(statusFile);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      const auto from = line.find_first_not_of(" \t", name.size() + 1);
      return from == std::string::npos ? std::string() : line.substr(from);
    }
  }
  return {};
}

struct Counts {
  long long switches = 0;  // voluntary + involuntary, all threads
  long long slices = 0;    // times scheduled onto a CPU (schedstat)
  int threads = 0;
};

Counts counts(pid_t pid) {
  Counts c;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return c;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string t = dir + "/" + e->d_name;
    c.switches += std::atoll(field(t + "/status", "voluntary_ctxt_switches").c_str()) +
                  std::atoll(field(t + "/status", "nonvoluntary_ctxt_switches").c_str());
    std::ifstream s(t + "/schedstat");
    long long run = 0, wait = 0, slices = 0;
    s >> run >> wait >> slices;
    c.slices += slices;
    ++c.threads;
  }
  ::closedir(d);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (!BrokerUp()) {
    std::cerr << "broker not running: scripts/broker.sh start\n";
    return 1;
  }
  TempDir root;
  WriteText(root / "sn", "BENCH-IDLE\n");
  // heart.time of a field box: one heartbeat a minute.
  const std::string dir =
      MakeWorkDir(root.path(), {"prod", WorkerYaml(root.path(), {{"heart.time", "60"}}), ""});
  BackgroundProcess worker({dir + "/agent.x86", "-B", "prod"}, dir);
  std::this_thread::sleep_for(std::chrono::seconds(10));  // start-up done, connections up
  const std::string status = "/proc/" + std::to_string(worker.Pid()) + "/status";
  const Counts before = counts(worker.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Counts after = counts(worker.Pid());
  std::printf("idle worker over %d s: threads %d, VmRSS %s, VmHWM %s\n", seconds, after.threads,
              field(status, "VmRSS").c_str(), field(status, "VmHWM").c_str());
  std::printf("wake-ups: %.2f/s (context switches), %.2f/s (schedstat slices)\n",
              static_cast<double>(after.switches - before.switches) / seconds,
              static_cast<double>(after.slices - before.slices) / seconds);
  const int st = worker.Stop(SIGTERM);
  BrokerClient().DeleteQueue("BENCH-IDLE.agent.publish.system");
  return st == 0 ? 0 : 1;
}
