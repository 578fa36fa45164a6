// Registration reports while the broker goes away: 1,000 type-5 reports from
// a registered plugin through the report socket, while a broker node of its
// own is stopped and started twice and five hostile local peers stay
// connected (a silent one, a half-open one that never finishes its message, a
// slow writer, a stranger, an oversized sender: each reconnects whenever the
// worker closes it). Every report must reach the broker (the flow store's
// re-send may repeat one); the figures count them, and give the reports'
// latency from the sender's write to a consumer, the first 100 without the
// hostile peers (the baseline) and the rest with them, while the broker is up.
//   scripts/broker.sh start /tmp/agent-reliability 5682
//   build/bench/report/regedt_reliability /tmp/agent-reliability 5682 [stop|kill]
// "stop" stops the node in order (it closes the connections first); "kill"
// ends it with SIGKILL, so reports in flight get no answer.
// The queue is a quorum queue, which keeps every message it confirmed across
// the restarts, so what is counted at the end is what the broker accepted.
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/report/raw_amqp.hpp"
#include "bench/report/report_loop.hpp"
#include "msgq/identity.hpp"
#include "msgq/local_message.hpp"
#include "platform/json.hpp"
#include "publish/state.hpp"
#include "tests/support/harness.hpp"

namespace {

using namespace agent;
using namespace std::chrono_literals;

constexpr int kReports = 1000;
constexpr int kBaseline = 100;  // reports sent before the hostile peers start

using Clock = std::chrono::steady_clock;
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Shared with the sender process: how far it got, the gates it waits at
// until the broker is back from each outage, and when each report was written.
struct Shared {
  std::atomic<int> sent{0};
  std::atomic<int> gate{0};
  std::atomic<std::int64_t> sentAt[kReports];
};

void waitFor(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(20ms);
}

pid_t startSender(const std::string& path, Shared* sh) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  for (int i = 0; i < kReports; ++i) {
    // Hold the last reports of each outage until the broker is back, so each
    // outage is followed by a report that goes through and flushes the store.
    if (i == 600) waitFor([sh] { return sh->gate >= 1; });
    if (i == 900) waitFor([sh] { return sh->gate >= 2; });
    const std::string frame =
        msgq::EncodeLocalMessage(5, R"({"seq":)" + std::to_string(i) + R"(,"wan":"ppp0"})");
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    sh->sentAt[i] = nowNs();
    if (::send(s, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) ::_exit(3);
    ::close(s);
    sh->sent = i + 1;
    std::this_thread::sleep_for(20ms);
  }
  ::_exit(0);
}

// A local peer that misbehaves for the whole run in a process of its own,
// connecting again whenever the worker closes it.
pid_t startHostile(const std::string& path, const std::string& kind) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const std::string frame = msgq::EncodeLocalMessage(5, R"({"hostile":")" + kind + R"("})");
  const std::string big(200000, '[');
  char buf[64];
  for (;;) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (kind == "half-open") {
      (void)::send(s, frame.data(), frame.size() / 2, MSG_NOSIGNAL);
    } else if (kind == "slow") {
      // A byte every 100 ms: the read deadline comes first.
      for (char c : frame) {
        if (::send(s, &c, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(100ms);
      }
    } else if (kind == "stranger") {
      (void)::send(s, frame.data(), frame.size(), MSG_NOSIGNAL);
    } else if (kind == "oversized") {
      (void)::send(s, big.data(), big.size(), MSG_NOSIGNAL);
    }
    // Held open until the worker closes it; then back after a short pause
    // (a peer that reconnects in a tight loop measures the machine, not the loop).
    while (::recv(s, buf, sizeof buf, 0) > 0) {
    }
    ::close(s);
    std::this_thread::sleep_for(100ms);
  }
}

// Arrival time of each report at a consumer of its own (reconnecting across
// the broker's restarts; what arrives while it is away has no time).
class Arrivals {
 public:
  Arrivals(int port, std::string queue) : port_(port), queue_(std::move(queue)) {
    for (auto& a : at_) a = 0;
    thread_ = std::thread([this] { run(); });
  }
  ~Arrivals() {
    stop_ = true;
    thread_.join();
    bench::Raw raw(port_);
    if (raw.Ok()) raw.Delete(queue_);
  }
  std::int64_t At(int seq) const { return at_[seq]; }

 private:
  void run() {
    while (!stop_) {
      bench::Raw raw(port_);
      if (!raw.Ok() || raw.Declare(queue_, false) < 0 ||
          !raw.Bind(queue_, "agent", "agent.report.regedt") ||
          !raw.Bind(queue_, "agent.fixband", "agent.report.fixband")) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      amqp_basic_consume(raw.State(), 1, amqp_cstring_bytes(queue_.c_str()), amqp_empty_bytes, 0, 1,
                         0, amqp_empty_table);
      if (amqp_get_rpc_reply(raw.State()).reply_type != AMQP_RESPONSE_NORMAL) continue;
      while (!stop_) {
        amqp_envelope_t env;
        timeval tv{0, 200000};
        amqp_maybe_release_buffers(raw.State());
        const amqp_rpc_reply_t r = amqp_consume_message(raw.State(), &env, &tv, 0);
        if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
            r.library_error == AMQP_STATUS_TIMEOUT)
          continue;
        if (r.reply_type != AMQP_RESPONSE_NORMAL) break;
        const std::int64_t t = nowNs();
        const std::string body(static_cast<const char*>(env.message.body.bytes),
                               env.message.body.len);
        amqp_destroy_envelope(&env);
        auto j = platform::ParseJson(body);
        if (j && j->is_object() && j->contains("seq") && (*j)["seq"].is_number()) {
          const int seq = static_cast<int>((*j)["seq"].get<double>());
          if (seq >= 0 && seq < kReports && at_[seq] == 0) at_[seq] = t;
        }
      }
    }
  }
  int port_;
  std::string queue_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> at_[kReports];
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

bool broker(const std::string& what, const std::string& dir) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto r =
      what == "kill"
          ? testsupport::RunProgram({"/bin/sh", "-c", "kill -9 $(cat \"$1/node.pid\")", "sh", dir})
          : testsupport::RunProgram({testsupport::kSourceDir + "/scripts/broker.sh", what, dir}, {},
                                    180s);
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  std::fprintf(stderr, "  broker %s: %s in %.1f s\n", what.c_str(), r.status == 0 ? "ok" : "FAILED",
               d.count());
  return r.status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s broker-dir port [stop|kill]\n", argv[0]);
    return 2;
  }
  const std::string brokerDir = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string outage = argc > 3 ? argv[3] : "stop";
  testsupport::TempDir dir;
  bench::PrepareAgent(dir.path(), port, "REL");

  const std::string queue = "reliability." + msgq::Sn;
  {
    bench::Raw raw(port);
    if (!raw.Ok()) {
      std::fprintf(stderr, "broker not reachable on %d: scripts/broker.sh start %s %d\n", port,
                   brokerDir.c_str(), port);
      return 1;
    }
    amqp_table_entry_t type;
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    if (!raw.DeclareExchange("agent", "topic") ||
        raw.Declare(queue, false, amqp_table_t{1, &type}) < 0 ||
        !raw.Bind(queue, "agent", "agent.report.regedt") ||
        !raw.Bind(queue, "agent.fixband", "agent.report.fixband")) {
      std::fprintf(stderr, "could not declare %s\n", queue.c_str());
      return 1;
    }
  }

  if (bench::StartReportLoop() == nullptr) return 1;
  auto arrivals = std::make_unique<Arrivals>(port, "latency." + msgq::Sn);
  std::this_thread::sleep_for(1s);  // the consumer is there

  auto* sh = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (sh) Shared;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t sender = startSender(msgq::AgentSocketPath, sh);
  {
    std::lock_guard lk(publish::Mutex);
    publish::PluginCmdMap["reliability"] = {1, sender};
  }
  // The hostile peers join after the baseline; all but the stranger pass
  // for plugins.
  waitFor([&] { return sh->sent >= kBaseline; });
  std::vector<pid_t> hostile;
  for (const char* kind : {"silent", "half-open", "slow", "stranger", "oversized"}) {
    const pid_t pid = startHostile(msgq::AgentSocketPath, kind);
    hostile.push_back(pid);
    if (std::string(kind) == "stranger") continue;
    std::lock_guard lk(publish::Mutex);
    publish::PluginCmdMap[std::string("hostile-") + kind] = {1, pid};
  }

  // Two outages, each while reports are coming in.
  std::int64_t outageFrom[2] = {0, 0}, brokerBack[2] = {0, 0};
  for (int round = 1; round <= 2; ++round) {
    waitFor([&] { return sh->sent >= (round == 1 ? 250 : 700); });
    std::fprintf(stderr, "outage %d after report %d\n", round, sh->sent.load());
    outageFrom[round - 1] = nowNs();
    bool ok = broker(outage, brokerDir);
    if (ok) {
      std::this_thread::sleep_for(3s);
      ok = broker("start", brokerDir);
    }
    if (!ok) {
      // The sender and the peers would outlive the run.
      hostile.push_back(sender);
      for (pid_t pid : hostile) ::kill(pid, SIGKILL);
      for (pid_t pid : hostile) ::waitpid(pid, nullptr, 0);
      return 1;
    }
    brokerBack[round - 1] = nowNs();
    sh->gate = round;
  }
  int st = 0;
  ::waitpid(sender, &st, 0);
  const std::chrono::duration<double> sending = std::chrono::steady_clock::now() - t0;
  // The sender is not held while the worker waits in its reconnect schedule
  // (30 s, then 3 min): the reports wait in the worker. Done when the queue
  // holds them all (or after 10 min), then a little longer for repeats.
  {
    bench::Raw raw(port);
    const auto limit = std::chrono::steady_clock::now() + 10min;
    while (raw.Ok() && raw.Declare(queue, true) < kReports &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(5s);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  std::fprintf(stderr, "sender done after %.0f s (not held by the outages)\n", sending.count());
  for (pid_t pid : hostile) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // Latency while the broker is up: outside [half a second before a stop, the
  // first arrival after the broker is back], when the worker has reconnected.
  std::int64_t upAgain[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < kReports; ++i) {
      const std::int64_t a = arrivals->At(i);
      if (a > brokerBack[k] && (upAgain[k] == 0 || a < upAgain[k])) upAgain[k] = a;
    }
  }
  // The reports read during an outage go out after the reconnect, one
  // confirmed publish after another; until the last of them has arrived,
  // newer reports wait behind them (the recovery, shown apart).
  std::int64_t drained[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < kReports; ++i) {
      if (sh->sentAt[i] < brokerBack[k]) drained[k] = std::max(drained[k], arrivals->At(i));
    }
  }
  std::vector<double> base, withPeers, recovery;
  int noTime = 0;
  for (int i = 0; i < kReports; ++i) {
    const std::int64_t sent = sh->sentAt[i], got = arrivals->At(i);
    bool down = false, recovering = false;
    for (int k = 0; k < 2; ++k) {
      down = down || (sent >= outageFrom[k] - 500000000 && sent <= upAgain[k]);
      recovering = recovering || (sent > upAgain[k] && sent <= drained[k]);
    }
    if (down) continue;
    if (got == 0) {
      ++noTime;
      continue;
    }
    const double ms = static_cast<double>(got - sent) / 1e6;
    (i < kBaseline ? base : recovering ? recovery : withPeers).push_back(ms);
  }
  arrivals.reset();

  std::map<int, int> seen;
  int total = 0, other = 0;
  {
    bench::Raw raw(port);
    while (auto body = raw.Get(queue)) {
      ++total;
      auto j = platform::ParseJson(*body);
      if (j && j->is_object() && j->contains("seq") && (*j)["seq"].is_number()) {
        ++seen[static_cast<int>((*j)["seq"].get<double>())];
      } else {
        ++other;
      }
    }
    raw.Delete(queue);
  }
  int once = 0, more = 0, lost = 0;
  for (int i = 0; i < kReports; ++i) {
    const auto it = seen.find(i);
    if (it == seen.end()) {
      ++lost;
    } else if (it->second == 1) {
      ++once;
    } else {
      ++more;
    }
  }
  const std::string logText = testsupport::ReadText(dir / "agent.log");
  auto count = [&logText](const std::string& needle) {
    int n = 0;
    for (auto p = logText.find(needle); p != std::string::npos; p = logText.find(needle, p + 1))
      ++n;
    return n;
  };
  std::fprintf(stderr,
               "latency with the broker up, write to consumer (ms):\n"
               "  baseline, no hostile peers (%zu reports)  p50 %.2f  p99 %.2f  max %.2f\n"
               "  five hostile peers (%zu reports)          p50 %.2f  p99 %.2f  max %.2f\n"
               "  added by the peers                        p50 %.2f  p99 %.2f\n"
               "  sent while the outage's reports drain (%zu)  p50 %.2f  p99 %.2f  max %.2f\n"
               "  reports without an arrival time (consumer away) %d\n",
               base.size(), percentile(base, 0.5), percentile(base, 0.99), percentile(base, 1),
               withPeers.size(), percentile(withPeers, 0.5), percentile(withPeers, 0.99),
               percentile(withPeers, 1), percentile(withPeers, 0.5) - percentile(base, 0.5),
               percentile(withPeers, 0.99) - percentile(base, 0.99), recovery.size(),
               percentile(recovery, 0.5), percentile(recovery, 0.99), percentile(recovery, 1),
               noTime);
  std::fprintf(stderr,
               "%d registration reports, 2 broker restarts (%s), %.0f s, sender status %d:\n"
               "  received exactly once   %d\n"
               "  received more than once %d\n"
               "  lost                    %d\n"
               "  messages in the queue   %d (%d not from this run)\n"
               "  kept in the flow store  %d, store re-sent %d times\n",
               kReports, outage.c_str(), took.count(), WIFEXITED(st) ? WEXITSTATUS(st) : -1, once,
               more, lost, total, other, count("append FLOWCRYPT is "),
               count("FLOWCRYPT's MD5 safe , send it!"));
  std::error_code ec;
  std::filesystem::remove_all(dir.path(), ec);
  std::_Exit(lost == 0 ? 0 : 1);  // the report socket loop never returns
}
