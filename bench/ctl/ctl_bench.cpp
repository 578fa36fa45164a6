// `agentctl exec` of a trivial script on three live agents, timed from the
// spawn of the tool to its last printed result, split three ways with
// baselines measured in the same run:
//   broker round trip: a raw rabbitmq-c publish to a queue and its delivery;
//   box work:          the same command task published by a raw client to the
//                      three boxes (archive on a plain HTTP server), until the
//                      third result report, minus the broker round trip;
//   tool start:        `agentctl exec --dry-run` (parse, zip, build), spawn to exit,
//                      beside the spawn of /bin/true as the floor of any process;
// and the tool's own addition: agentctl's time minus the raw task's.
// Peak memory is the tool's maximum resident set (wait4).
// Needs root (PID and mount namespaces) and the broker (scripts/broker.sh start):
//   build/bench/ctl/ctl_bench [runs]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ctl/tasks.hpp"
#include "msgq/task_message.hpp"
#include "platform/digest.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_server.hpp"

extern char** environ;

namespace {

using namespace agent::testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kCtl = kBinDir + "/agentctl";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double p50, p99;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  return {at(0.5), at(0.99)};
}

// Runs argv; the time until `lines` lines arrived on its stdout (all of
// them when 0), and its peak resident set in KiB.
struct Timed {
  double ms = 0;
  long maxRssKiB = 0;
  double cpuMs = 0;  // user + system time of the process
  int status = -1;
};
Timed timeProgram(const std::vector<std::string>& args, int lines) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const auto start = Clock::now();
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("spawn");
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  Timed t;
  int seen = 0;
  char buf[4096];
  ssize_t n;
  bool timed = false;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
    seen += static_cast<int>(std::count(buf, buf + n, '\n'));
    if (!timed && lines > 0 && seen >= lines) {
      t.ms = ms(Clock::now() - start);
      timed = true;
    }
  }
  ::close(out[0]);
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  if (!timed) t.ms = ms(Clock::now() - start);
  t.maxRssKiB = ru.ru_maxrss;
  auto tv = [](const timeval& v) {
    return static_cast<double>(v.tv_sec) * 1e3 + static_cast<double>(v.tv_usec) / 1e3;
  };
  t.cpuMs = tv(ru.ru_utime) + tv(ru.ru_stime);
  t.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return t;
}

struct Box {
  std::unique_ptr<TempDir> root;
  std::unique_ptr<BackgroundProcess> proc;
  std::string sn;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  if (!BrokerUp()) {
    std::cerr << "start the broker first: scripts/broker.sh start\n";
    return 1;
  }
  std::vector<Box> boxes;
  for (int i = 0; i < 3; ++i) {
    Box b;
    b.root = std::make_unique<TempDir>();
    MakeWorkDir(b.root->path(), {"prod", WorkerYaml("/tmp", {{"heart.time", "3600"}}), ""});
    b.proc = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "--kill-child",
                                 "--mount-proc", "/bin/sh", "-c",
                                 "mount --bind \"$0\" /tmp && cd /tmp/agent-new && "
                                 "exec ./agent.x86 -B prod",
                                 b.root->path()},
        "");
    boxes.push_back(std::move(b));
  }
  for (int tries = 0; tries < 120; ++tries) {
    bool all = true;
    for (Box& b : boxes) {
      if (b.sn.empty() && std::ifstream(*b.root / "sn").good()) {
        b.sn = ReadText(*b.root / "sn");
        while (!b.sn.empty() && b.sn.back() == '\n') b.sn.pop_back();
      }
      all = all && !b.sn.empty();
    }
    if (all) {
      const auto q = BrokerCtl({"-q", "list_queues", "name", "consumers"}).out;
      for (Box& b : boxes)
        all = all && q.find(b.sn + ".agent.publish.system\t1") != std::string::npos;
    }
    if (all) break;
    std::this_thread::sleep_for(500ms);
  }
  const std::string sns = boxes[0].sn + "," + boxes[1].sn + "," + boxes[2].sn;
  TempDir work;
  WriteText(work / "true.sh", "#!/bin/sh\necho ok\n");
  const std::string broker = "amqp://guest:guest@127.0.0.1:5672/";

  // Broker round trip: raw rabbitmq-c, publish to a queue and take it back.
  BrokerClient raw;
  raw.DeclareExchange("agent", "topic");
  const std::string echo = raw.TempQueue("agent", "bench.ctl.echo");
  std::vector<double> rt;
  for (int i = 0; i < runs; ++i) {
    const auto s = Clock::now();
    raw.Publish("agent", "bench.ctl.echo", "x", agent::platform::UuidV4());
    if (!raw.Get(echo, 5s)) throw std::runtime_error("echo lost");
    rt.push_back(ms(Clock::now() - s));
  }

  // The boxes' work through a raw client: same task, archive on a plain server.
  auto archive = agent::ctl::ZipScript(work / "true.sh");
  if (!archive) throw std::runtime_error(archive.Err().Text());
  WriteText(work / archive->name, archive->bytes);
  HttpServer http(work.path());
  const std::string reports = raw.TempQueue("agent", "*.agent.publish.command.report");
  std::vector<double> task;
  for (int i = 0; i < runs; ++i) {
    const auto m =
        agent::ctl::ExecTask(agent::platform::UuidV4(), *archive, http.Url(archive->name), "");
    const auto s = Clock::now();
    for (const Box& b : boxes) {
      raw.Publish("agent", b.sn + ".agent.publish.system", agent::ctl::TaskBodyFor(m, b.sn),
                  agent::platform::UuidV4());
    }
    for (int k = 0; k < 3; ++k) {
      if (!raw.Get(reports, 30s)) throw std::runtime_error("a box did not answer");
    }
    task.push_back(ms(Clock::now() - s));
  }

  // Tool start: everything before the broker (parse, read, zip, build, print).
  std::vector<double> start;
  for (int i = 0; i < runs; ++i) {
    const auto t = timeProgram({kCtl, "exec", "--dry-run", "--sn", sns, "--script",
                                work / "true.sh", "--serve", "127.0.0.1:1"},
                               0);
    start.push_back(t.ms);
  }

  // The floor of any process here: spawn /bin/true to its exit.
  std::vector<double> spawnFloor;
  for (int i = 0; i < runs; ++i) spawnFloor.push_back(timeProgram({"/bin/true"}, 0).ms);

  // The whole: agentctl exec to its third result line.
  std::vector<double> total, cpu;
  long peak = 0;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t =
        timeProgram({kCtl, "exec", "--broker", broker, "--sn", sns, "--script", work / "true.sh",
                     "--serve", "127.0.0.1:" + std::to_string(UnusedPort()), "--json"},
                    3);
    if (t.status != 0) ++failed;
    total.push_back(t.ms);
    cpu.push_back(t.cpuMs);
    peak = std::max(peak, t.maxRssKiB);
  }

  const Stats r = stats(rt), k = stats(task), st = stats(start), tt = stats(total),
              sf = stats(spawnFloor), cp = stats(cpu);
  std::printf("runs: %d, three boxes, trivial script (exit status != 0 in %d runs)\n", runs,
              failed);
  std::printf("%-44s %9s %9s\n", "", "p50 ms", "p99 ms");
  std::printf("%-44s %9.1f %9.1f\n", "agentctl exec, spawn to last result", tt.p50, tt.p99);
  std::printf("%-44s %9.1f %9.1f\n", "  raw client: task to third report", k.p50, k.p99);
  std::printf("%-44s %9.1f %9.1f\n", "    broker round trip (raw rabbitmq-c)", r.p50, r.p99);
  std::printf("%-44s %9.1f %9.1f\n", "    box work (raw task - round trip)", k.p50 - r.p50,
              k.p99 - r.p99);
  std::printf("%-44s %9.1f %9.1f\n", "  tool start (--dry-run, spawn to exit)", st.p50, st.p99);
  std::printf("%-44s %9.1f %9.1f\n", "    of which process spawn (/bin/true)", sf.p50, sf.p99);
  std::printf("%-44s %9.1f %9.1f\n", "  tool adds (agentctl - raw client)", tt.p50 - k.p50,
              tt.p99 - k.p99);
  std::printf("%-44s %9.1f %9.1f\n", "  agentctl CPU time (user + system), whole run", cp.p50,
              cp.p99);
  std::printf("load average at the end: %s", ReadText("/proc/loadavg").c_str());
  std::printf("agentctl peak resident set: %.1f MiB\n", static_cast<double>(peak) / 1024.0);
  return 0;
}
