// CPU per command task of a box: a worker (the built agent.x86) gets N command
// tasks one after another, each downloading a zip with a trivial shell script
// from a local HTTP server, unpacking and running it and reporting its output;
// the next task is sent once the report of the last one is in. The worker's
// CPU is read from /proc (its own and that of the children it reaped).
//
// Beside it, the floors of a task's steps, each measured alone in this
// process, in the same run: the script spawned and waited for, one SQLite
// commit in WAL mode with synchronous=FULL (a task makes three: its row, its
// status, its report status, so the sum counts it three times), one unzip of
// the same archive with libzip, one confirmed publish on an open connection,
// one HTTP fetch of the archive with a reused handle.
//
//   scripts/broker.sh start && build/bench/task/task_cost_bench [N] [--callgrind OUT [--first]]
//
// With --callgrind the worker runs under callgrind, its counts zeroed before
// the measured tasks and dumped after them (OUT.1) (instruction counts do not depend on how busy
// the machine is); read the profile with callgrind_annotate OUT.1. With --first
// the profile is of the worker's first task alone, which is what each box of a
// group task pays.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.hpp"
#include "publish/task_message.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_server.hpp"

extern char** environ;

namespace {

using namespace agent::testsupport;
using Clock = std::chrono::steady_clock;

const std::string kSn = "BENCH-TASK";
const std::string kQueue = kSn + ".agent.publish.system";
const std::string kScriptBody = "#!/bin/sh\necho hello\n";

double ticks(long t) { return static_cast<double>(t) / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// Seconds of CPU of pid: its own in user and kernel mode, and that of the
// children it has reaped.
struct ProcCpu {
  double user = 0, sys = 0, children = 0;
  double total() const { return user + sys + children; }
  ProcCpu operator-(const ProcCpu& o) const {
    return {user - o.user, sys - o.sys, children - o.children};
  }
};

ProcCpu processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Fields 14-17 of the file (utime stime cutime cstime); field 3 is fields[0].
  if (fields.size() < 15) return {};
  return {ticks(std::stol(fields[11])), ticks(std::stol(fields[12])),
          ticks(std::stol(fields[13]) + std::stol(fields[14]))};
}

// CPU of each live thread of pid, by thread name (summed over same names).
std::map<std::string, double> threadCpu(pid_t pid) {
  std::map<std::string, double> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() < 13) continue;
    out[line.substr(open + 1, close - open - 1)] +=
        ticks(std::stol(fields[11]) + std::stol(fields[12]));
  }
  return out;
}

double tv(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU of the calling thread plus every child this process has reaped.
double selfCpu() {
  rusage self{}, kids{};
  getrusage(RUSAGE_THREAD, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  return tv(self.ru_utime) + tv(self.ru_stime) + tv(kids.ru_utime) + tv(kids.ru_stime);
}

struct Floor {
  const char* what;
  double cpu = 0;   // seconds per run
  double wall = 0;  // seconds per run
  int perTask = 1;  // how many of these a task makes
};

template <typename F>
Floor measure(const char* what, int n, F&& once) {
  Floor f{what};
  const double c0 = selfCpu();
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) once(i);
  f.cpu = (selfCpu() - c0) / n;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count() / n;
  return f;
}

void die(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

// The script with its output read through a pipe, as the worker captures it.
void spawnOnce(const std::string& script) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string arg = "{}";
  char* argv[] = {const_cast<char*>(script.c_str()), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  char buf[256];
  while (::read(p[0], buf, sizeof buf) > 0) {
  }
  ::close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
}

void sqliteCheck(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    die(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// One row inserted per commit, in WAL mode with synchronous=FULL.
Floor walCommit(const std::string& dir, int n) {
  sqlite3* db = nullptr;
  sqliteCheck(sqlite3_open((dir + "/floor.db").c_str(), &db), db, "open");
  sqliteCheck(sqlite3_exec(db,
                           "pragma journal_mode=WAL; pragma synchronous=FULL; "
                           "create table t(id text primary key, v text, n integer)",
                           nullptr, nullptr, nullptr),
              db, "schema");
  sqlite3_stmt* st = nullptr;
  sqliteCheck(sqlite3_prepare_v2(db, "insert into t values(?, ?, ?)", -1, &st, nullptr), db,
              "prepare");
  auto f = measure("WAL commit, synchronous=FULL", n, [&](int i) {
    const std::string id = "task" + std::to_string(i);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "publish", -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 3, i);
    sqliteCheck(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  return f;
}

// The archive's one entry written out and made executable.
Floor unzipOnce(const std::string& archive, const std::string& dir, int n) {
  return measure("unzip (libzip)", n, [&](int) {
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (z == nullptr) die("zip_open");
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
      zip_stat_t st;
      zip_stat_index(z, i, 0, &st);
      zip_file_t* f = zip_fopen_index(z, i, 0);
      const std::string out = dir + "/" + st.name;
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      char buf[8192];
      for (zip_int64_t got; (got = zip_fread(f, buf, sizeof buf)) > 0;) {
        if (::write(fd, buf, static_cast<size_t>(got)) != got) die("write");
      }
      ::fchmod(fd, 0775);
      ::close(fd);
      zip_fclose(f);
    }
    zip_close(z);
  });
}

size_t toString(char* p, size_t size, size_t n, void* into) {
  static_cast<std::string*>(into)->append(p, size * n);
  return size * n;
}

Floor httpFetch(const std::string& url, int n) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, toString);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  auto f = measure("HTTP fetch, reused handle", n, [&](int) {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK || body.empty()) die("fetch");
  });
  curl_easy_cleanup(h);
  return f;
}

// basic.publish in confirm mode, waiting for the broker's ack.
Floor confirmedPublish(const std::string& queue, int n) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(c);
  if (amqp_socket_open(sock, "127.0.0.1", kBrokerPort) != AMQP_STATUS_OK) die("amqp open");
  if (amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
      AMQP_RESPONSE_NORMAL) {
    die("amqp login");
  }
  amqp_channel_open(c, 1);
  amqp_confirm_select(c, 1);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) die("confirm.select");
  const std::string body = R"({"taskId":"t","sn":"S","status":1,"result":"hello\n"})";
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.delivery_mode = 2;
  props.content_type = amqp_cstring_bytes("application/json");
  auto f = measure("confirmed publish", n, [&](int) {
    if (amqp_basic_publish(c, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &props,
                           amqp_cstring_bytes(body.c_str())) != AMQP_STATUS_OK) {
      die("publish");
    }
    amqp_frame_t frame;
    for (;;) {
      if (amqp_simple_wait_frame(c, &frame) != AMQP_STATUS_OK) die("wait ack");
      if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_ACK_METHOD)
        break;
    }
  });
  amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 200;
  std::string callgrindOut;
  bool first = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--callgrind") == 0 && i + 1 < argc) {
      callgrindOut = argv[++i];
    } else if (std::strcmp(argv[i], "--first") == 0) {
      first = true;
    } else {
      n = std::atoi(argv[i]);
    }
  }
  if (n <= 0) die("usage: task_cost_bench [N] [--callgrind OUT [--first]]");
  if (!BrokerUp()) die("broker not running: scripts/broker.sh start");
  TempDir root;
  WriteText(root / "sn", kSn + "\n");
  std::filesystem::create_directories(root / "business");
  std::filesystem::create_directories(root / "served");
  std::filesystem::create_directories(root / "floor");
  MakeZip(root / "served/cmd.zip", {{"run.sh", kScriptBody, 0755}});
  const std::string zipSum = agent::platform::Md5HexFile(root / "served/cmd.zip").Value();
  HttpServer http(root / "served");

  BrokerClient client;
  client.DeleteQueue(kQueue);  // nothing left from an earlier run
  const std::string dir = MakeWorkDir(root.path(), {"prod", WorkerYaml(root.path()), ""});
  std::vector<std::string> cmd = {dir + "/agent.x86", "-B", "prod"};
  if (!callgrindOut.empty()) {
    cmd.insert(cmd.begin(),
               {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + callgrindOut});
  }
  BackgroundProcess worker(cmd, dir);
  for (int i = 0; i < 1200 && ConsumersOn(kQueue) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ConsumersOn(kQueue) == 0) die("the worker does not consume its queue");
  const std::string reports = client.TempQueue("agent", kSn + ".agent.publish.command.report");

  agent::publish::MqMsg m;
  m.Sn = kSn;
  m.Signal = "publish";
  m.ScriptType = "command";
  m.ScriptAddr = "run.sh";
  m.ScriptUrl = http.Url("cmd.zip");
  m.ScriptSum = zipSum;
  m.DockerParamStr = "{}";
  m.Version = "1";
  m.NeedReport = 1;
  int sent = 0, failed = 0;
  auto one = [&] {
    m.TaskId = "task" + std::to_string(sent);
    m.Tag = "cmd";
    client.Publish("", kQueue, agent::publish::EncodeMqMsg(m), "bench-" + std::to_string(sent));
    ++sent;
    auto r = client.Get(reports, std::chrono::seconds(120));
    if (!r) die("no report for " + m.TaskId);
    if (r->body.find("\"status\":1") == std::string::npos ||
        r->body.find("hello") == std::string::npos) {
      ++failed;
      if (failed == 1) std::cerr << "failed report: " << r->body << "\n";
    }
  };
  // Zeroes (-z) or dumps (-d) the worker's counts when the profile is of
  // these tasks: the first one alone, or the measured ones.
  auto callgrind = [&](const char* what, bool firstTask) {
    if (!callgrindOut.empty() && first == firstTask) {
      RunProgram({"callgrind_control", what, std::to_string(worker.Pid())});
    }
  };
  // A few tasks first so one-off set-up (first download, first rows) is not
  // counted; the first is shown apart: it is what a box pays for a group task.
  callgrind("-z", true);
  const ProcCpu cold0 = processCpu(worker.Pid());
  one();
  const ProcCpu cold = processCpu(worker.Pid()) - cold0;
  callgrind("-d", true);
  for (int i = 0; i < 2; ++i) one();
  callgrind("-z", false);
  const auto threads0 = threadCpu(worker.Pid());
  const ProcCpu cpu0 = processCpu(worker.Pid());
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) one();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count() / n;
  const ProcCpu split = processCpu(worker.Pid()) - cpu0;
  const double cpu = split.total() / n;
  const auto threads1 = threadCpu(worker.Pid());
  callgrind("-d", false);
  worker.Stop(SIGTERM);
  client.DeleteQueue(kQueue);
  if (failed > 0) die("failed tasks: " + std::to_string(failed) + " of " + std::to_string(n));

  const std::string script = root / "floor/run.sh";
  WriteText(script, kScriptBody);
  ::chmod(script.c_str(), 0755);
  const std::string floorQueue = "bench-task-floor";
  client.DeclareQueue(floorQueue, true);
  std::vector<Floor> floors;
  floors.push_back(measure("script spawned and waited for", n, [&](int) { spawnOnce(script); }));
  floors.push_back(walCommit(root / "floor", n));
  floors.back().perTask = 3;
  floors.push_back(unzipOnce(root / "served/cmd.zip", root / "floor", n));
  floors.push_back(confirmedPublish(floorQueue, n));
  floors.push_back(httpFetch(http.Url("cmd.zip"), n));
  client.DeleteQueue(floorQueue);

  double sum = 0;
  std::printf("%d command tasks, one after another%s\n", n,
              callgrindOut.empty() ? "" : " (worker under callgrind)");
  std::printf("worker CPU per task (with reaped children): %.3f ms, wall %.2f ms\n", 1000 * cpu,
              1000 * wall);
  std::printf("  user %.3f ms, kernel %.3f ms, reaped children %.3f ms\n", 1000 * split.user / n,
              1000 * split.sys / n, 1000 * split.children / n);
  std::printf("the worker's first task: %.3f ms (user %.3f, kernel %.3f, reaped children %.3f)\n",
              1000 * cold.total(), 1000 * cold.user, 1000 * cold.sys, 1000 * cold.children);
  std::printf("  by live thread (ms a task):");
  for (const auto& [name, c] : threads1) {
    const auto before = threads0.find(name);
    const double d = c - (before == threads0.end() ? 0 : before->second);
    if (d > 0) std::printf(" %s %.3f", name.c_str(), 1000 * d / n);
  }
  std::printf("\nfloors, each alone (CPU ms, wall ms a run; runs a task):\n");
  for (const auto& f : floors) {
    std::printf("  %-32s %.3f  %.3f  x%d\n", f.what, 1000 * f.cpu, 1000 * f.wall, f.perTask);
    sum += f.cpu * f.perTask;
  }
  std::printf("  %-32s %.3f\n", "sum a task", 1000 * sum);
  std::printf(
      "the worker's own CPU a task (without its children): %.3f ms against %.3f ms of "
      "floors besides the script\n",
      1000 * (split.user + split.sys) / n, 1000 * (sum - floors[0].cpu));
  std::printf("ratio worker/script: %.2f, worker/sum of floors: %.2f\n", cpu / floors[0].cpu,
              cpu / sum);
  return 0;
}
