// The flow store under kill -9 at random instants. Each run is a process of
// its own (this program with "child") that does what the report socket loop
// does with registration reports: it stores reports whose publish failed and,
// after one that went through, re-sends the store; the parent kills it with
// SIGKILL at a random instant of that work. After the runs, one clean process
// re-sends what is left. Every report the store recorded (its checksum was
// written) must reach the broker; the figures count the lost and the repeated.
// Where the kills landed is shown by the last step begun: "storing" (a failed
// registration publish, the store not yet touched), "flushing" (a registration
// publish that will go through, the store not yet sent), then the store's
// own boundaries ("point store written" ...). Kills at "point flush sending"
// (the batch is out, confirmations coming in) and "point flush sent" (all
// confirmed, the store not yet changed) send those lines again.
// Then the cost of re-sending a store: confirmations collected as a batch
// against one confirmation awaited per line, in the same run.
//   scripts/broker.sh start && build/bench/report/flow_store_kill [runs] [port]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/report/raw_amqp.hpp"
#include "config/cipher.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "report/forward.hpp"
#include "report/state.hpp"

namespace {

using namespace agent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kProgressFd = 3;
constexpr int kCycles = 3;  // store some, then re-send, per child

std::string body(int seq) {
  return R"({"pad":")" + std::string(160, 'p') + R"(","seq":)" + std::to_string(seq) + "}";
}

void configure(const std::string& dir, int port) {
  config::testing::SetConfig(
      config::ParseYaml("mq:\n  protocol: amqp\n  host: 127.0.0.1\n  port: " +
                        std::to_string(port) + "\n  user: guest\n  passwd: guest\n")
          .Value());
  msgq::Sn = "KILL-1", msgq::Vendor = "v", msgq::Organization = "o", msgq::Pipe = "p";
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, 1);
  db::InitAt(dir + "/agent.db");
  log::Init(dir + "/agent.log", "info");
  log::StdoutChanged();
  report::FlowStoreFile = dir + "/f.crypt";
}

// ---- the child ---------------------------------------------------------------

int curSeq = -1;
bool storing = false;

void say(const std::string& line) {
  const std::string l = line + "\n";
  [[maybe_unused]] auto n = ::write(kProgressFd, l.data(), l.size());
}

void onPoint(const char* name) {
  // The checksum of a store with this report in it is recorded: it is kept.
  if (storing && std::string(name) == "committed") say("kept " + std::to_string(curSeq));
  say(std::string("point ") + (storing ? "store " : "flush ") + name);
}

int child(const std::string& dir, int port, int firstSeq, bool finalRun) {
  configure(dir, port);
  std::string checksum;
  (void)db::QueryOne("select checksum from flow", {&checksum});
  report::FlowInfoMd5 = checksum;
  report::testing::SetStorePointHook(onPoint);
  // The dead connection's 2-s wait for a channel, in 2 ms.
  platform::testing::SetClockSpeed(1000);
  msgq::Connection& live = msgq::NewConnection("publish", "agent", {});
  msgq::Connection& dead = msgq::NewConnection("dead", "agent", {});
  if (live.Connect()) return 3;
  std::mt19937 rng(static_cast<unsigned>(firstSeq));
  int seq = firstSeq;
  say("ready");
  for (int c = 0; c < (finalRun ? 1 : kCycles); ++c) {
    const int n = finalRun ? 0 : 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      curSeq = seq++;
      storing = true;
      say("storing " + std::to_string(curSeq));
      report::report(dead, body(curSeq), 5);
    }
    storing = false;
    say("flushing");
    report::report(live, R"({"trigger":)" + std::to_string(seq++) + "}", 5);
  }
  say("done");
  std::fflush(nullptr);
  std::_Exit(0);
}

// ---- the parent ----------------------------------------------------------------

struct Run {
  std::set<int> kept;
  std::string last = "start";  // the last thing the child said before it died
  bool finished = false;
  double seconds = 0;  // from ready to the end
};

std::string self;

Run runChild(const std::string& dir, int port, int firstSeq, bool finalRun,
             std::optional<std::chrono::microseconds> killAfter) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], kProgressFd);  // dup2 clears close-on-exec
    const std::string port_ = std::to_string(port), seq = std::to_string(firstSeq);
    const char* argv[] = {self.c_str(), finalRun ? "final" : "child",
                          dir.c_str(),  port_.c_str(),
                          seq.c_str(),  nullptr};
    ::execv(self.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(p[1]);
  Run r;
  std::string buf;
  Clock::time_point ready{}, killAt = Clock::time_point::max();
  auto handle = [&](const std::string& line) {
    if (line == "ready") {
      ready = Clock::now();
      if (killAfter) killAt = ready + *killAfter;
    } else if (line.rfind("kept ", 0) == 0) {
      r.kept.insert(std::stoi(line.substr(5)));
    } else if (line == "done") {
      r.finished = true;
    }
    // Where a kill lands, without the report numbers.
    if (line.rfind("kept ", 0) != 0) r.last = line.substr(0, line.find_first_of("0123456789"));
  };
  bool killed = false;
  for (;;) {
    int wait = -1;
    if (killAt != Clock::time_point::max() && !killed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now());
      wait = static_cast<int>(std::max<long>(0, left.count()));
      if (Clock::now() >= killAt) {
        ::kill(pid, SIGKILL);
        killed = true;
        continue;
      }
      // Sub-millisecond instants: spin the last millisecond.
      if (wait <= 1) wait = 0;
    }
    pollfd fd{p[0], POLLIN, 0};
    if (::poll(&fd, 1, wait) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(p[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      handle(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - ready).count();
  if (!r.finished && !(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)) {
    std::fprintf(stderr, "child ended with status %d after \"%s\"\n", st, r.last.c_str());
    std::exit(1);
  }
  return r;
}

// Re-send of a store of n lines: flushStep (batch) against one confirmed
// publish per line, on the same connection.
void resendCost(const std::string& dir, int port) {
  configure(dir, port);
  msgq::Connection& conn = msgq::NewConnection("publish", "agent", {});
  if (conn.Connect()) return;
  for (int n : {200, 10000}) {
    std::string plain;
    for (int i = 0; i < n; ++i) plain += body(i) + "\n";
    const std::string cipher = config::EncryptBytes(plain);
    auto timeOf = [](auto&& fn) {
      const auto t0 = Clock::now();
      fn();
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    std::vector<double> batch, single;
    for (int round = 0; round < 3; ++round) {
      (void)platform::WriteFile(report::FlowStoreFile, cipher);
      report::FlowInfoMd5 = platform::Md5Hex(cipher);
      batch.push_back(timeOf([&] { report::flushStep(conn); }));
      single.push_back(timeOf([&] {
        std::string_view rest = plain;
        for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
          (void)conn.PublishConfirmed(std::string(rest.substr(0, nl)), "agent.report.fixband");
          rest.remove_prefix(nl + 1);
        }
      }));
    }
    std::sort(batch.begin(), batch.end());
    std::sort(single.begin(), single.end());
    std::fprintf(stderr,
                 "re-send of %5d lines: batch %.3f s (whole flush step), one confirmation per line "
                 "%.3f s (publishing only): %.3f of it\n",
                 n, batch[1], single[1], batch[1] / single[1]);
  }
  (void)conn.Close();
}

}  // namespace

int main(int argc, char** argv) {
  self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc == 5 && (std::string(argv[1]) == "child" || std::string(argv[1]) == "final"))
    return child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::string(argv[1]) == "final");
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int port = argc > 2 ? std::atoi(argv[2]) : 5672;

  const std::string dir = std::filesystem::temp_directory_path() /
                          ("flow-store-kill-" + platform::UuidV4().substr(0, 8));
  std::filesystem::create_directories(dir);
  const std::string queue = "flowkill." + platform::UuidV4().substr(0, 8);
  {
    bench::Raw raw(port);
    if (!raw.Ok() || !raw.DeclareExchange("agent", "topic") ||
        !raw.DeclareExchange("agent.fixband", "topic") || raw.Declare(queue, false) < 0 ||
        !raw.Bind(queue, "agent.fixband", "#")) {
      std::fprintf(stderr, "broker not reachable on %d: scripts/broker.sh start\n", port);
      return 1;
    }
  }

  // How long one child's work takes, so the kills fall inside it.
  int seq = 0;
  std::set<int> kept;
  std::vector<double> lengths;
  for (int i = 0; i < 3; ++i, seq += 1000) {
    const Run r = runChild(dir, port, seq, false, std::nullopt);
    kept.insert(r.kept.begin(), r.kept.end());
    lengths.push_back(r.seconds);
  }
  std::sort(lengths.begin(), lengths.end());
  const double span = lengths[1];

  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> instant(0, span);
  std::map<std::string, int> landed;
  int killed = 0;
  for (int i = 0; i < runs; ++i, seq += 1000) {
    const auto after = std::chrono::microseconds(static_cast<std::int64_t>(instant(rng) * 1e6));
    const Run r = runChild(dir, port, seq, false, after);
    kept.insert(r.kept.begin(), r.kept.end());
    if (r.finished) continue;
    ++killed;
    ++landed[r.last];
  }
  (void)runChild(dir, port, seq, true, std::nullopt);

  std::map<int, int> seen;
  {
    bench::Raw raw(port);
    while (auto b = raw.Get(queue)) {
      auto j = platform::ParseJson(*b);
      if (j && j->is_object() && j->contains("seq"))
        ++seen[static_cast<int>((*j)["seq"].get<double>())];
    }
    raw.Delete(queue);
  }
  int lost = 0, twice = 0, extra = 0;
  for (int s : kept) {
    if (!seen.count(s)) ++lost;
  }
  for (const auto& [s, n] : seen) {
    if (n > 1) ++twice, extra += n - 1;
  }
  std::fprintf(stderr,
               "%d runs (%d killed, kill instants uniform over %.0f ms of work after start-up), "
               "then one clean re-send:\n"
               "  reports the store recorded   %zu\n"
               "  of them lost                 %d\n"
               "  reports received twice       %d (%d extra copies)\n"
               "  where the kills landed (the last step begun):\n",
               runs + 3, killed, span * 1000, kept.size(), lost, twice, extra);
  for (const auto& [where, n] : landed) std::fprintf(stderr, "    %-28s %d\n", where.c_str(), n);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const std::string costDir = dir + "-cost";
  std::filesystem::create_directories(costDir);
  resendCost(costDir, port);
  std::filesystem::remove_all(costDir, ec);
  std::fflush(nullptr);
  std::_Exit(lost == 0 ? 0 : 1);
}
