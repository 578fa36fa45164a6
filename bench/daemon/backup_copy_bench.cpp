// The daemon's backup of its executable at every start, on a copy of the
// built agent.x86, stripped: the first copy (nothing there yet) and the copy over a
// backup that already holds the same bytes, against one read of the file.
//   build/bench/daemon/backup_copy_bench [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "main/daemon.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;

struct Dir {
  std::string path;
  Dir() {
    std::string t = (fs::temp_directory_path() / "backup-bench.XXXXXX").string();
    path = ::mkdtemp(t.data());
    // Stripped, as it is installed on a box.
    const std::string strip = "strip -o " + path + "/agent.x86 " + AGENT_BINARY;
    if (std::system(strip.c_str()) != 0) throw std::runtime_error(strip);
  }
  ~Dir() { fs::remove_all(path); }
};

void BM_ReadExecutable(benchmark::State& st) {
  Dir d;
  for (auto _ : st) {
    auto data = agent::platform::ReadFile(d.path + "/agent.x86");
    benchmark::DoNotOptimize(data);
  }
}

void BM_BackupFirst(benchmark::State& st) {
  Dir d;
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove(d.path + "/agent.x86.bak");
    st.ResumeTiming();
    agent::main::copyFile(d.path + "/agent.x86", d.path + "/agent.x86.bak");
  }
}

void BM_BackupUnchanged(benchmark::State& st) {
  Dir d;
  agent::main::copyFile(d.path + "/agent.x86", d.path + "/agent.x86.bak");
  for (auto _ : st) agent::main::copyFile(d.path + "/agent.x86", d.path + "/agent.x86.bak");
}

}  // namespace

BENCHMARK(BM_ReadExecutable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackupFirst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackupUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
