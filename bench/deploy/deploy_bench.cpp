// Business tasks per second through the whole system: a worker (the built
// agent.x86) consumes N business tasks whose script is a trivial shell script
// from its queue on the real broker; timed from the first publish to the last
// result report. Baseline in the same run: N raw posix_spawn + waitpid of the
// same script with two SQLite statements each (WAL, synchronous=FULL, as the
// agent's database).
//   scripts/broker.sh start && build/bench/deploy/deploy_bench [N]
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/digest.hpp"
#include "publish/task_message.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

extern char** environ;

namespace {

using namespace agent::testsupport;
using Clock = std::chrono::steady_clock;

const std::string kSn = "BENCH-DEPLOY";
const std::string kQueue = kSn + ".agent.publish.system";

int consumersOn(const std::string& queue) {
  auto r = BrokerCtl({"-q", "-s", "list_queues", "name", "consumers"});
  std::istringstream in(r.out);
  std::string name;
  int n = 0;
  while (in >> name >> n) {
    if (name == queue) return n;
  }
  return 0;
}

double baseline(const std::string& dir, const std::string& script, int n) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/baseline.db").c_str(), &db) != SQLITE_OK) std::exit(1);
  sqlite3_exec(db,
               "pragma journal_mode=WAL; pragma synchronous=FULL; create table task_record(id "
               "varchar(32) not null, status int not null default 0, create_time INTEGER not null)",
               nullptr, nullptr, nullptr);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string id = "t" + std::to_string(i);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "insert into task_record(id, status, create_time) values(?, 0, ?)", -1,
                       &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, std::time(nullptr));
    sqlite3_step(st);
    sqlite3_finalize(st);
    std::string arg = "{}";
    char* argv[] = {const_cast<char*>(script.c_str()), arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv, environ) != 0) std::exit(1);
    int status = 0;
    waitpid(pid, &status, 0);
    sqlite3_prepare_v2(db, "update task_record set status = ? where id = ?", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, status == 0 ? 1 : 2);
    sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_close(db);
  return n / secs;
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
  for (int i = 0; i < 600 && consumersOn(kQueue) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (consumersOn(kQueue) == 0) {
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
  const double rawRate = baseline(root.path(), script, n);
  std::printf("%d business tasks through the worker: %.1f tasks/s (%.3f s)\n", n, agentRate, secs);
  std::printf("baseline, raw spawn + wait + 2 SQLite statements: %.1f tasks/s\n", rawRate);
  std::printf("ratio baseline/agent: %.2f\n", rawRate / agentRate);
  return 0;
}
