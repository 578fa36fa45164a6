// Registration reports while the broker goes away: 1,000 type-5 reports from
// a registered plugin through the report socket, while a broker node of its
// own is stopped and started twice. Every report must reach the broker (the
// flow store's re-send may repeat one); the figures count them.
//   scripts/broker.sh start /tmp/agent-reliability 5682
//   build/bench/report/regedt_reliability /tmp/agent-reliability 5682 [stop|kill]
// "stop" stops the node in order (it closes the connections first); "kill"
// ends it with SIGKILL, so reports in flight get no answer.
// The queue is a quorum queue, which keeps every message it confirmed across
// the restarts, so what is counted at the end is what the broker accepted.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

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

// Shared with the sender process: how far it got, and the gates it waits at
// until the broker is back from each outage.
struct Shared {
  std::atomic<int> sent{0};
  std::atomic<int> gate{0};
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
    if (::send(s, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) ::_exit(3);
    ::close(s);
    sh->sent = i + 1;
    std::this_thread::sleep_for(20ms);
  }
  ::_exit(0);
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

  auto* sh = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (sh) Shared;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t sender = startSender(msgq::AgentSocketPath, sh);
  {
    std::lock_guard lk(publish::Mutex);
    publish::PluginCmdMap["reliability"] = {1, sender};
  }

  // Two outages, each while reports are coming in.
  for (int round = 1; round <= 2; ++round) {
    waitFor([&] { return sh->sent >= (round == 1 ? 250 : 700); });
    std::fprintf(stderr, "outage %d after report %d\n", round, sh->sent.load());
    if (!broker(outage, brokerDir)) return 1;
    std::this_thread::sleep_for(3s);
    if (!broker("start", brokerDir)) return 1;
    sh->gate = round;
  }
  int st = 0;
  ::waitpid(sender, &st, 0);
  // The last report must have been handled too.
  std::this_thread::sleep_for(5s);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;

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
