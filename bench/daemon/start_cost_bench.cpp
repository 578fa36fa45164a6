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
//   scripts/broker.sh start && build/bench/daemon/start_cost_bench [rounds]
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
#include <iostream>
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
  std::string root, dir;
};

Box makeBox(int round) {
  std::string t = "/var/tmp/agent-start-XXXXXX";
  Box b;
  b.root = ::mkdtemp(t.data());
  WriteText(b.root + "/sn", "BENCH-START-" + std::to_string(round) + "\n");
  std::string yaml = WorkerYaml(b.root, {{"heart.time", "60"}});
  // Logged as a box logs, not as a test does.
  if (auto at = yaml.find("level: debug"); at != std::string::npos)
    yaml.replace(at, 12, "level: info");
  b.dir = MakeWorkDir(b.root, {"prod", yaml, ""});
  // Stripped, as it is installed on a box (its backup copy is of this file).
  const std::string exe = b.dir + "/agent.x86";
  run({"/usr/bin/strip", exe});
  return b;
}

// The box's CPU from exec to its worker's start-up report plus 2 s, or -1.
double startBox(const Box& b) {
  const double c0 = childrenMs();
  run({FLEET_BOX, b.dir, b.root}, false);  // the launcher ends at once; the box runs on
  const std::string log = b.root + "/agent.log";
  const auto end = Clock::now() + 60s;
  while (!logHas(log, "#####InitReport") && Clock::now() < end) std::this_thread::sleep_for(20ms);
  const bool up = logHas(log, "#####InitReport");
  std::this_thread::sleep_for(2s);
  // The worker first, reaped by the daemon, which so counts its CPU; then the
  // daemon, in its 1 s pause before the next worker. (A namespace's first
  // process that dies takes the rest with it uncounted.)
  pid_t daemon = 0, worker = 0;
  for (const auto& p : agent::platform::ListProcesses(agent::platform::kProcCmdline)) {
    if (p.argv.size() >= 2 && p.argv[0] == "./agent.x86" && p.argv[1] == "-D") daemon = p.pid;
    if (p.argv.size() >= 2 && p.argv[0].ends_with("/agent.x86") && p.argv[1] == "-B") {
      worker = p.pid;
    }
  }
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
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!BrokerUp()) {
    std::cerr << "broker not running: scripts/broker.sh start\n";
    return 1;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
  std::vector<double> box, launcher, procs, docker, conns, copy, db, floors;
  for (int i = 0; i < rounds; ++i) {
    const Box b = makeBox(i);
    const double whole = startBox(b);
    BrokerClient().DeleteQueue("BENCH-START-" + std::to_string(i) + ".agent.publish.system");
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
  return 0;
}
