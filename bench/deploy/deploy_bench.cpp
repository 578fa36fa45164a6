// Business tasks per second through the whole system: a worker (the built
// agent.x86) consumes N business tasks whose script is a trivial shell script
// from its queue on the real broker; timed from the first publish to the last
// result report.
//
// Baseline in the same run: the work each such task is specified to do, by
// the specified means, without the broker: the business row query and insert,
// the task_record insert, `pkill -f <path>` and, when it matched nothing,
// `killall <path>`, the script run to its end, and the three ending updates,
// all on a database with the agent's schema and settings (WAL,
// synchronous=FULL). Both sides print where a task's time goes.
//   scripts/broker.sh start && build/bench/deploy/deploy_bench [N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "platform/digest.hpp"
#include "platform/proc_table.hpp"
#include "publish/business.hpp"
#include "publish/task_message.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

extern char** environ;

namespace {

using namespace agent::testsupport;
using Clock = std::chrono::steady_clock;

const std::string kSn = "BENCH-DEPLOY";
const std::string kQueue = kSn + ".agent.publish.system";

// Runs argv (found on PATH) with its output discarded; the exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

struct Breakdown {
  double sql = 0, pkill = 0, killall = 0, script = 0;
  int killalls = 0;
};

double since(Clock::time_point& t) {
  const auto now = Clock::now();
  const double d = std::chrono::duration<double>(now - t).count();
  t = now;
  return d;
}

double baseline(const std::string& dir, const std::string& script, int n, Breakdown& b) {
  namespace db = agent::db;
  db::testing::Close();
  db::InitAt(dir + "/baseline.db");
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string id = "t" + std::to_string(i), tag = "b" + std::to_string(i);
    const std::string sn = "S", param = "{}";
    const std::int64_t now = std::time(nullptr);
    auto t = Clock::now();
    std::string version;
    (void)db::QueryOne("select version from tag where id = ? and sn = ?", {&version}, {tag, sn});
    (void)db::Operation(
        "insert into tag(id, sn, version,param ,status, name, checksum , type ,businessId, "
        "versionId,create_time, reserve_str_1, reserve_str_2, reserve_str_3) values(?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {tag, sn, std::string("1"), param, 1, script, std::string(), std::string("business"), 0, 0,
         now, std::string(), std::string(), std::string()});
    (void)db::Operation(
        "insert into task_record(id, sn, signal, tag, version, status, report_status, "
        "need_report, create_time) values(?, ?, ?, ?, ?, 0, 0, ?, ?)",
        {id, sn, std::string("publish"), tag, std::string("1"), 1, now});
    b.sql += since(t);
    // pkill reads its pattern as a regular expression: the path escaped.
    std::string pattern;
    for (char c : script) {
      if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    const int matched = run({"pkill", "-f", pattern});
    b.pkill += since(t);
    if (matched != 0) {
      run({"killall", script});
      b.killall += since(t);
      ++b.killalls;
    }
    const int status = run({script, param});
    b.script += since(t);
    (void)db::Operation("update task_record set status = ? where id = ? and version = ?",
                        {status == 0 ? 1 : 2, id, std::string("1")});
    (void)db::Operation("update task_record set report_status = 1 where id = ? and version = ?",
                        {id, std::string("1")});
    (void)db::Operation(
        "update tag set param = ?, status = ?, create_time = ? where id = ? and sn = ?",
        {param, 1, now, tag, sn});
    b.sql += since(t);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  db::testing::Close();
  return n / secs;
}

// What stopping running copies costs the worker now: one pass over /proc.
double stopCost(const std::string& script, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) (void)agent::publish::StopRunningCopies(script);
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

// The script alone, spawned and waited for.
double scriptCost(const std::string& script, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) run({script, "{}"});
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  if (!BrokerUp()) {
    std::cerr << "broker not running: scripts/broker.sh start\n";
    return 1;
  }
  TempDir root;
  WriteText(root / "sn", kSn + "\n");
  std::filesystem::create_directories(root / "business");
  const std::string script = root / "business/run.sh";
  const std::string body = "#!/bin/sh\nexit 0\n";
  WriteText(script, body);
  ::chmod(script.c_str(), 0755);

  BrokerClient client;
  client.DeleteQueue(kQueue);  // nothing left from an earlier run
  const std::string dir = MakeWorkDir(root.path(), {"prod", WorkerYaml(root.path()), ""});
  BackgroundProcess worker({dir + "/agent.x86", "-B", "prod"}, dir);
  for (int i = 0; i < 600 && ConsumersOn(kQueue) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ConsumersOn(kQueue) == 0) {
    std::cerr << "the worker does not consume its queue\n";
    return 1;
  }
  const std::string reports = client.TempQueue("agent", kSn + ".agent.publish.business.report");

  agent::publish::MqMsg m;
  m.Sn = kSn;
  m.Signal = "publish";
  m.ScriptType = "business";
  m.ScriptAddr = script;
  m.ScriptBinSum = agent::platform::Md5Hex(body);
  m.DockerParamStr = "{}";
  m.Version = "1";
  m.NeedReport = 1;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    m.TaskId = "task" + std::to_string(i);
    m.Tag = "biz" + std::to_string(i);
    client.Publish("", kQueue, agent::publish::EncodeMqMsg(m), "bench-" + std::to_string(i));
  }
  int got = 0, failed = 0;
  while (got < n) {
    auto r = client.Get(reports, std::chrono::seconds(60));
    if (!r) break;
    ++got;
    if (r->body.find("\"status\":1") == std::string::npos) ++failed;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  worker.Stop(SIGTERM);
  client.DeleteQueue(kQueue);
  if (got < n || failed > 0) {
    std::cerr << "reports: " << got << " of " << n << ", failed " << failed << "\n";
    return 1;
  }
  const double agentRate = n / secs;
  Breakdown b;
  const double rawRate = baseline(root.path(), script, n, b);
  const double stop = stopCost(script, n), alone = scriptCost(script, n);
  const auto ms = [n](double total) { return 1000 * total / n; };
  std::printf("processes on the box: %zu\n", agent::platform::ListProcesses().size());
  std::printf("%d business tasks through the worker: %.1f tasks/s (%.2f ms a task)\n", n, agentRate,
              1000 / agentRate);
  std::printf("  of which: stopping running copies %.2f ms, the script %.2f ms\n", 1000 * stop,
              1000 * alone);
  std::printf(
      "baseline, the specified work by the specified means: %.1f tasks/s (%.2f ms a task)\n",
      rawRate, 1000 / rawRate);
  std::printf(
      "  of which: pkill %.2f ms, killall %.2f ms (%d of %d tasks), script %.2f ms, "
      "6 SQLite statements %.2f ms\n",
      ms(b.pkill), ms(b.killall), b.killalls, n, ms(b.script), ms(b.sql));
  std::printf("ratio worker/baseline: %.2f\n", agentRate / rawRate);
  return 0;
}
