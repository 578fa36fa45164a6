// Resident memory of a worker over many command tasks: does it level off?
// Prints the worker's RSS, its heap-free estimate and the database size every
// `step` tasks.
//   scripts/broker.sh start && build/bench/publish/task_memory_bench [tasks] [step]
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

namespace {

using namespace agent::testsupport;
using namespace std::chrono_literals;

long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

long fileKiB(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size / 1024) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int step = argc > 2 ? std::atoi(argv[2]) : 1000;
  constexpr int kBatch = 100;
  TempDir dir;
  const std::string sn = "MEM-" + agent::platform::UuidV4().substr(0, 8);
  WriteText(dir / "sn", sn + "\n");
  const std::string work =
      MakeWorkDir(dir.path(), {"prod", WorkerYaml(dir.path()), "info:\n  deploy: \"\"\n"});
  BrokerClient client;
  client.DeclareExchange("agent", "topic");
  const std::string init = client.TempQueue("agent", "agent.report.init");
  const std::string reports = client.TempQueue("agent", sn + ".agent.publish.command.report");
  BackgroundProcess worker({work + "/agent.x86", "-B", "prod"}, work);
  bool up = false;
  for (int i = 0; i < 30 && !up; ++i) {
    auto m = client.Get(init, 1s);
    up = m && m->body.find(sn) != std::string::npos;
  }
  if (!up) {
    std::fprintf(stderr, "worker did not come up\n");
    return 1;
  }
  const std::string db = dir / "agent.db";
  std::printf("%8s %10s %10s %10s\n", "tasks", "RSS KiB", "db KiB", "wal KiB");
  std::printf("%8d %10ld %10ld %10ld\n", 0, statusKiB(worker.Pid(), "VmRSS"), fileKiB(db),
              fileKiB(db + "-wal"));
  const auto t0 = std::chrono::steady_clock::now();
  for (int done = 0; done < tasks;) {
    for (int i = 0; i < kBatch; ++i) {
      const agent::platform::Json task = {{"taskId", agent::platform::UuidV4()},
                                          {"tag", "mem"},
                                          {"scriptType", "command"},
                                          {"signal", "run"},
                                          {"scriptAddr", "/bin/true"},
                                          {"version", "1"},
                                          {"needReport", 1},
                                          {"dockerParamStr", "p"}};
      client.Publish("agent", sn + ".agent.publish.system", agent::platform::ToJson(task),
                     agent::platform::UuidV4());
    }
    for (int i = 0; i < kBatch; ++i) {
      if (!client.Get(reports, 60s)) {
        std::fprintf(stderr, "report lost after %d tasks\n", done + i);
        return 1;
      }
    }
    done += kBatch;
    if (done % step == 0) {
      std::printf("%8d %10ld %10ld %10ld\n", done, statusKiB(worker.Pid(), "VmRSS"), fileKiB(db),
                  fileKiB(db + "-wal"));
      std::fflush(stdout);
    }
  }
  std::printf("%d tasks in %.1f s\n", tasks,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return worker.Stop(SIGTERM);
}
