// The built worker asked to stop while its broker connections are in the
// worst state for it: a dial that gets no answer, a reconnect to a broker
// that froze part way. The stop wins: exit status 0, at once, nothing alarming
// in the log. Each stop time is printed; the bound checked is only liveness.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::ReadText;
using testsupport::TempDir;

constexpr auto kLiveness = 10s;

// A local port whose listener never accepts. With `dropSyn` its one-place
// backlog is filled first, so the kernel drops every further SYN, as a
// firewall would; otherwise connects complete and then nothing is ever said.
class DeafPort {
 public:
  explicit DeafPort(bool dropSyn) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, dropSyn ? 0 : 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!dropSyn) return;
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(200ms);
  }
  ~DeafPort() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

struct Stopped {
  int status = -1;
  std::chrono::milliseconds took{};
};

Stopped stop(BackgroundProcess& p) {
  const auto t0 = std::chrono::steady_clock::now();
  Stopped s;
  s.status = p.Stop(SIGTERM);
  s.took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return s;
}

// One worker in a directory of its own.
struct Box {
  Box(const std::string& sn, const std::map<std::string, std::string>& mq) {
    testsupport::WriteText(dir / "sn", sn + "\n");
    const std::string yaml = testsupport::WorkerYaml(dir.path(), mq);
    work = testsupport::MakeWorkDir(dir.path(), {"prod", yaml, "info:\n  deploy: \"\"\n"});
    worker.emplace(std::vector<std::string>{work + "/agent.x86", "-B", "prod"}, work);
  }
  std::string Log() { return ReadText(dir / "agent.log"); }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

  TempDir dir;
  std::string work;
  std::optional<BackgroundProcess> worker;
};

// Nothing written during a stop may look like a fault.
void expectQuietStop(const std::string& log) {
  EXPECT_EQ(log.find(R"("level":"panic")"), std::string::npos) << log;
  EXPECT_EQ(log.find("reconnect failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("bind queue failed"), std::string::npos) << log;
}

TEST(WorkerStopTest, AStopEndsTheWorkerAtOnceWhateverTheDialIsDoing) {
  struct Case {
    const char* what;
    const char* protocol;
    bool dropSyn;
  };
  for (const Case& c : {Case{"TCP connect, SYN dropped", "amqp", true},
                        Case{"AMQP login, peer silent", "amqp", false},
                        Case{"TLS handshake, peer silent", "amqps", false}}) {
    SCOPED_TRACE(c.what);
    DeafPort port(c.dropSyn);
    Box box("STOP-" + platform::UuidV4().substr(0, 8),
            {{"mq.protocol", c.protocol}, {"mq.port", std::to_string(port.Port())}});
    // The first dial of the publish connection starts at once and lasts 30 s.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!box.LogHas("=== v") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(box.worker->Running()) << box.Log();
    const Stopped s = stop(*box.worker);
    std::printf("stop while dialling (%s): status %d after %lld ms\n", c.what, s.status,
                static_cast<long long>(s.took.count()));
    EXPECT_EQ(s.status, 0) << box.Log();
    EXPECT_LT(s.took, kLiveness);
    expectQuietStop(box.Log());
  }
}

// The consume connection is cut from the box's side, the broker freezes
// while the reconnect is under way (at varying points of it), and the stop
// comes before the broker is back.
TEST(WorkerStopTest, AStopDuringAReconnectToAFrozenBrokerEndsWithZero) {
  ASSERT_TRUE(testsupport::BrokerUp()) << "start the broker first: scripts/broker.sh start";
  const pid_t node = testsupport::BrokerNodePid();
  ASSERT_GT(node, 0);
  testsupport::BrokerClient client;
  client.DeclareExchange("agent", "topic");
  const std::string init = client.TempQueue("agent", "agent.report.init");
  constexpr int kRuns = 8;
  int clean = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string sn = "STOP-" + platform::UuidV4().substr(0, 8);
    Box box(sn, {{"mq.port", std::to_string(testsupport::kBrokerPort)}});
    bool up = false;
    for (int i = 0; i < 20 && !up; ++i) {
      auto m = client.Get(init, 1s);
      up = m && m->body.find(sn) != std::string::npos;
    }
    ASSERT_TRUE(up) << box.Log();
    const auto ports = testsupport::ConnectionPortsOf(box.worker->Pid(), "consume");
    ASSERT_EQ(ports.size(), 1u);
    const auto cut = testsupport::RunProgram(
        {"ss", "-K", "-t", "src", "127.0.0.1", "sport", "=", ":" + ports[0]});
    ASSERT_EQ(cut.status, 0) << cut.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(8 * run));
    ::kill(node, SIGSTOP);
    std::this_thread::sleep_for(300ms);
    const Stopped s = stop(*box.worker);
    ::kill(node, SIGCONT);
    std::printf("stop during reconnect, freeze after %d ms: status %d after %lld ms\n", 8 * run,
                s.status, static_cast<long long>(s.took.count()));
    EXPECT_EQ(s.status, 0) << box.Log();
    EXPECT_LT(s.took, kLiveness);
    expectQuietStop(box.Log());
    clean += s.status == 0;
    // The node must answer again before the next worker starts.
    ASSERT_TRUE(testsupport::BrokerUp());
    try {
      testsupport::BrokerClient().DeleteQueue(sn + ".agent.publish.system");
    } catch (const std::exception&) {
      // gone with the node anyway
    }
  }
  std::printf("stops during reconnect ending with 0: %d of %d\n", clean, kRuns);
}

}  // namespace
}  // namespace agent
