// One task's history update ("update task_record set status = ? where id = ?
// and version = ?", WAL, synchronous=FULL, as the worker runs it) at a history
// of 100 to 50,000 rows: with the index the worker creates, and without it
// (the same file, the index dropped) as the baseline.
//   build/bench/db/task_record_bench [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "db/db.hpp"

namespace {

namespace fs = std::filesystem;
using agent::db::Operation;

struct History {
  std::string dir;
  explicit History(int rows, bool indexed) {
    std::string t = (fs::temp_directory_path() / "task-record-bench.XXXXXX").string();
    dir = ::mkdtemp(t.data());
    const std::string file = dir + "/agent.db";
    agent::db::InitAt(file);
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    sqlite3_exec(raw, "begin", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; ++i) {
      const std::string row = "insert into task_record values ('task" + std::to_string(i) +
                              "', 'SN', 'publish', 'b', '1.0', 1, 1, 1, 1700000000)";
      sqlite3_exec(raw, row.c_str(), nullptr, nullptr, nullptr);
    }
    if (!indexed) sqlite3_exec(raw, "drop index task_record_id", nullptr, nullptr, nullptr);
    sqlite3_exec(raw, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    agent::db::InitAt(file);  // fresh statements against the final schema
    if (!indexed) {
      sqlite3_open(file.c_str(), &raw);
      sqlite3_exec(raw, "drop index task_record_id", nullptr, nullptr, nullptr);
      sqlite3_close(raw);
    }
  }
  ~History() { fs::remove_all(dir); }
};

void update(benchmark::State& st, bool indexed) {
  const int rows = static_cast<int>(st.range(0));
  History h(rows, indexed);
  int i = 0;
  for (auto _ : st) {
    const std::string id = "task" + std::to_string(i++ % rows);
    (void)Operation("update task_record set status = ? where id = ? and version = ?",
                    {2, id, std::string("1.0")});
  }
}

void BM_UpdateWithoutIndex(benchmark::State& st) { update(st, false); }
void BM_UpdateIndexed(benchmark::State& st) { update(st, true); }

BENCHMARK(BM_UpdateWithoutIndex)->Arg(100)->Arg(1000)->Arg(10000)->Arg(50000);
BENCHMARK(BM_UpdateIndexed)->Arg(100)->Arg(1000)->Arg(10000)->Arg(50000);

}  // namespace

BENCHMARK_MAIN();
