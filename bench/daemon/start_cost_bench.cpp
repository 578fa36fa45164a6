// A box's start: the built agent, stripped, as a box runs it (`agent.x86 -D prod`, in a
// PID namespace and private /tmp of its own through the fleet's launcher),
// from exec until the worker has sent its start-up report and settled 2 s,
// against the floors of its parts measured alone in the same round:
//   - the launcher itself, with /bin/true as the box (taken off the box's figure);
//   - two starts of a program linked with the same libraries and initialised
//     (the daemon and the worker);
//   - the start-up container count (`docker ps | wc -l`, as the worker runs it);
//   - two broker connections opened, logged in, a channel each, closed;
//   - the daemon's first backup copy of its executable;
//   - a new SQLite file in WAL mode, synchronous=FULL: a table and one commit.
// CPU is exact (wait4's rusage of every process of the box, reaped here as
// their subreaper; the floors run here or as reaped children).
//
// With --reconnects K, after the starts, a box a round runs on after its
// start and has its CPU measured (perf stat's task-clock of the daemon and the worker, all
// their threads and children) over windows of 45 s: K quiet ones and K that
// begin with the broker closing all the box's connections (each comes back
// within the first wait of the reconnect schedule, 30 s). A reconnect's cost
// is the difference, against its floor: two broker connections and a channel
// each, and the declarations and bindings the box's queue has, made on an
// open connection.
//   scripts/broker.sh start && build/bench/daemon/start_cost_bench [rounds] [--reconnects K]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/report/raw_amqp.hpp"
#include "main/daemon.hpp"
#include "platform/proc_table.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

extern char** environ;

namespace {

using namespace agent::testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}
double childrenMs() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  return ms(r);
}
double selfMs() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return ms(r);
}

// Reaps every child and orphan left to this process.
void reapAll() {
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

// CPU of argv run to its end, with whatever it leaves behind reaped, unless
// it is left to run on.
double run(const std::vector<std::string>& argv, bool reapOrphans = true,
           const std::string& cwd = "/") {
  const double c0 = childrenMs();
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) {
    std::cerr << "cannot start " << argv[0] << "\n";
  }
  posix_spawn_file_actions_destroy(&fa);
  if (reapOrphans) {
    reapAll();
  } else {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return childrenMs() - c0;
}

bool logHas(const std::string& file, const std::string& text) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

struct Box {
  std::string root, dir, sn;
};

Box makeBox(const std::string& sn, const std::string& heart = "60") {
  std::string t = "/var/tmp/agent-start-XXXXXX";
  Box b;
  b.root = ::mkdtemp(t.data());
  b.sn = sn;
  WriteText(b.root + "/sn", sn + "\n");
  std::string yaml = WorkerYaml(b.root, {{"heart.time", heart}});
  // Logged as a box logs, not as a test does.
  if (auto at = yaml.find("level: debug"); at != std::string::npos)
    yaml.replace(at, 12, "level: info");
  b.dir = MakeWorkDir(b.root, {"prod", yaml, ""});
  // Stripped, as it is installed on a box (its backup copy is of this file).
  const std::string exe = b.dir + "/agent.x86";
  run({"/usr/bin/strip", exe});
  return b;
}

// A window of a reconnect: the first wait of the schedule and the way back.
constexpr auto kWindow = 45s;

// The box's daemon and worker, 0 where none runs.
struct BoxPids {
  pid_t daemon = 0, worker = 0;
};
BoxPids boxPids() {
  BoxPids b;
  for (const auto& p : agent::platform::ListProcesses(agent::platform::kProcCmdline)) {
    if (p.argv.size() >= 2 && p.argv[0] == "./agent.x86" && p.argv[1] == "-D") b.daemon = p.pid;
    if (p.argv.size() >= 2 && p.argv[0].ends_with("/agent.x86") && p.argv[1] == "-B") {
      b.worker = p.pid;
    }
  }
  return b;
}

// CPU ms of the box (every thread and child of its daemon and worker) over
// kWindow, after `before` ran; -1 when perf cannot tell. perf writes its
// figure into dir.
double windowCpu(const BoxPids& box, const std::string& dir, const std::function<void()>& before) {
  const std::string out = dir + "/perf.txt";
  std::vector<std::string> argv = {"/usr/bin/perf",
                                   "stat",
                                   "-x,",
                                   "-e",
                                   "task-clock",
                                   "-o",
                                   out,
                                   "-p",
                                   std::to_string(box.daemon) + "," + std::to_string(box.worker),
                                   "--",
                                   "sleep",
                                   std::to_string(kWindow.count())};
  std::vector<char*> a;
  for (auto& x : argv) a.push_back(x.data());
  a.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  std::this_thread::sleep_for(500ms);  // perf attached
  before();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("task-clock") != std::string::npos) return std::strtod(line.c_str(), nullptr);
  }
  return -1;
}

// The box's CPU from exec to its worker's start-up report plus 2 s, or -1.
// With `reconnects`, the box then runs on for the reconnect windows, whose
// differences (a closed window's CPU less a quiet one's) are added to `costs`
// (the figure returned then holds the windows too).
double startBox(const Box& b, int reconnects = 0, std::vector<double>* costs = nullptr) {
  const double c0 = childrenMs();
  run({FLEET_BOX, b.dir, b.root}, false);  // the launcher ends at once; the box runs on
  const std::string log = b.root + "/agent.log";
  const auto end = Clock::now() + 60s;
  while (!logHas(log, "#####InitReport") && Clock::now() < end) std::this_thread::sleep_for(20ms);
  bool up = logHas(log, "#####InitReport");
  std::this_thread::sleep_for(2s);
  for (int i = 0; i < reconnects && up; ++i) {
    const BoxPids box = boxPids();
    const double quiet = windowCpu(box, b.root, [] {});
    const double closed = windowCpu(box, b.root, [] {
      BrokerCtl({"close_all_connections", "bench: reconnect"});
    });
    up = quiet >= 0 && closed >= 0 && ConsumersOn(b.sn + ".agent.publish.system") == 1;
    if (up) costs->push_back(closed - quiet);
  }
  // The worker first, reaped by the daemon, which so counts its CPU; then the
  // daemon, in its 1 s pause before the next worker. (A namespace's first
  // process that dies takes the rest with it uncounted.)
  const auto [daemon, worker] = boxPids();
  if (worker > 0) ::kill(worker, SIGKILL);
  const std::string proc = "/proc/" + std::to_string(worker);
  const auto gone = Clock::now() + 5s;
  while (worker > 0 && std::filesystem::exists(proc) && Clock::now() < gone) {
    std::this_thread::sleep_for(1ms);
  }
  if (daemon > 0) ::kill(daemon, SIGKILL);
  reapAll();
  return up ? childrenMs() - c0 : -1;
}

// The declarations and bindings the box's queue has (its exchanges, from
// the broker), made again on an open connection for a queue of the bench.
double topology(const std::string& sn) {
  const RunResult r =
      BrokerCtl({"-q", "-s", "list_bindings", "source_name", "source_kind", "destination_name"});
  std::vector<std::string> exchanges;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string source, kind, dest;
    if (f >> source >> kind >> dest && kind == "exchange" && !source.empty() &&
        dest == sn + ".agent.publish.system") {
      exchanges.push_back(source);
    }
  }
  std::map<std::string, std::string> types;
  std::istringstream kinds(BrokerCtl({"-q", "-s", "list_exchanges", "name", "type"}).out);
  for (std::string line; std::getline(kinds, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) types[line.substr(0, tab)] = line.substr(tab + 1);
  }
  agent::bench::Raw conn(kBrokerPort);
  const std::string queue = "bench-start-floor";
  const double c0 = selfMs();
  conn.Declare(queue, false);
  for (const auto& x : exchanges) {
    conn.DeclareExchange(x, types[x]);
    conn.Bind(queue, x, queue);
  }
  const double cpu = selfMs() - c0;
  conn.Delete(queue);
  return cpu;
}

double connections() {
  const double c0 = selfMs();
  for (int i = 0; i < 2; ++i) agent::bench::Raw conn(kBrokerPort);
  return selfMs() - c0;
}

double database(const std::string& dir) {
  const double c0 = selfMs();
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/floor.db").c_str(), &db);
  sqlite3_exec(db,
               "pragma journal_mode=WAL; pragma synchronous=FULL;"
               "create table if not exists t (id text primary key, v text);"
               "insert into t values ('a', 'b');",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return selfMs() - c0;
}

double backup(const std::string& exe, const std::string& dir) {
  const double c0 = selfMs();
  agent::main::copyFile(exe, dir + "/floor.bak");
  return selfMs() - c0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10, reconnects = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--reconnects" && i + 1 < argc) {
      reconnects = std::max(1, std::atoi(argv[++i]));
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  if (!BrokerUp()) {
    std::cerr << "broker not running: scripts/broker.sh start\n";
    return 1;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
  std::vector<double> box, launcher, procs, docker, conns, copy, db, floors;
  std::vector<double> reconnect, topo, reconnectConns, reconnectFloors;
  for (int i = 0; i < rounds; ++i) {
    const Box b = makeBox("BENCH-START-" + std::to_string(i));
    const double whole = startBox(b);
    BrokerClient().DeleteQueue(b.sn + ".agent.publish.system");
    if (whole < 0) {
      std::cerr << "round " << i << ": the worker never reported its start\n";
      std::filesystem::remove_all(b.root);
      return 1;
    }
    // The launcher's own share, with a box that does nothing.
    const std::string empty = b.root + "/empty";
    std::filesystem::create_directories(empty);
    std::filesystem::copy_file("/bin/true", empty + "/agent.x86");
    const double l = run({FLEET_BOX, empty, b.root});
    const double p = run({IDLE_BASELINE, "exit"}) + run({IDLE_BASELINE, "exit"});
    const double d = run({"/bin/bash", "-c", "docker ps | wc -l"});
    const double c = connections();
    const double k = backup(b.dir + "/agent.x86", b.root);
    const double s = database(b.root);
    box.push_back(whole - l);
    launcher.push_back(l);
    procs.push_back(p);
    docker.push_back(d);
    conns.push_back(c);
    copy.push_back(k);
    db.push_back(s);
    floors.push_back(p + d + c + k + s);
    std::filesystem::remove_all(b.root);
  }
  // After every start is measured: the broker tool's helpers, orphaned to
  // this subreaper, are then never reaped into a start's figure.
  for (int i = 0; i < rounds && reconnects > 0; ++i) {
    // No heartbeat in the windows: one in a window and not in the other
    // would be counted as part of a reconnect.
    const Box closed = makeBox("BENCH-RECONNECT-" + std::to_string(i), "3600");
    const bool ok = startBox(closed, reconnects, &reconnect) >= 0;
    const double t = topology(closed.sn);
    BrokerClient().DeleteQueue(closed.sn + ".agent.publish.system");
    std::filesystem::remove_all(closed.root);
    if (!ok) {
      std::cerr << "round " << i << ": a box did not come back after a close\n";
      return 1;
    }
    const double c = connections();
    topo.push_back(t);
    reconnectConns.push_back(c);
    reconnectFloors.push_back(c + t);
  }
  std::printf("a box's start, medians of %d rounds, CPU ms\n", rounds);
  std::printf("  box (daemon, worker, their children)   %7.1f\n", median(box));
  std::printf("  floors, summed                         %7.1f\n", median(floors));
  std::printf("    two processes of the same libraries  %7.1f\n", median(procs));
  std::printf("    the container count                  %7.1f\n", median(docker));
  std::printf("    two broker connections and channels  %7.1f\n", median(conns));
  std::printf("    the first backup copy                %7.1f\n", median(copy));
  std::printf("    a new database and one commit        %7.1f\n", median(db));
  std::printf("  box / floors                           %7.2f x\n", median(box) / median(floors));
  std::printf("  (the launcher, taken off the box)      %7.1f\n", median(launcher));
  if (reconnects > 0) {
    std::printf("a reconnect, medians of %d rounds of %d each, CPU ms\n", rounds, reconnects);
    std::printf("  box (a closed window less a quiet one) %7.1f\n", median(reconnect));
    std::printf("  floors, summed                         %7.1f\n", median(reconnectFloors));
    std::printf("    two broker connections and channels  %7.1f\n", median(reconnectConns));
    std::printf("    declarations and bindings            %7.1f\n", median(topo));
    std::printf("  box / floors                           %7.2f x\n",
                median(reconnect) / median(reconnectFloors));
  }
  return 0;
}
