// The built agent started as a worker reaches the broker, and comes back by
// itself when the broker closes its connection, drops off the network or is
// down at start.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
using testsupport::BrokerClient;
using testsupport::ReadText;
using testsupport::TempDir;

class WorkerBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::BrokerUp()) << "start the broker first: scripts/broker.sh start";
  }

  void SetUp() override {
    sn_ = "E2E-" + platform::UuidV4().substr(0, 8);
    client_.DeclareExchange("agent", "topic");
    client_.DeclareExchange("agent.heart.exchange", "topic");
    heart_ = client_.TempQueue("agent.heart.exchange", "agent.heart");
    init_ = client_.TempQueue("agent", "agent.report.init");
  }

  void TearDown() override {
    if (worker_) {
      EXPECT_EQ(worker_->Stop(SIGTERM), 0);
    }
    try {
      BrokerClient().DeleteQueue(sn_ + ".agent.publish.system");
    } catch (const std::exception&) {
      // the queue goes with a restarted test node anyway
    }
  }

  void StartWorker(int port) {
    const std::string root = dir_.path();
    testsupport::WriteText(root + "/sn", sn_ + "\n");
    const std::string yaml =
        testsupport::WorkerYaml(root, {{"heart.time", "1"}, {"mq.port", std::to_string(port)}});
    workDir_ = testsupport::MakeWorkDir(root, {"prod", yaml, "info:\n  deploy: \"\"\n"});
    worker_.emplace(std::vector<std::string>{workDir_ + "/agent.x86", "-B", "prod"}, workDir_);
  }

  std::string Log() { return ReadText(dir_ / "agent.log"); }

  // Heartbeats of this box within the window (other boxes share the exchange).
  int Heartbeats(std::chrono::milliseconds window) {
    int n = 0;
    for (const auto& m : client_.Drain(heart_, window)) {
      if (m.body == sn_) ++n;
    }
    return n;
  }

  std::optional<std::string> InitReport(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto m = client_.Get(init_, 1s);
      if (m && m->body.find("\"Sn\":\"" + sn_ + "\"") != std::string::npos) return m->body;
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::string sn_;
  std::string workDir_;
  BrokerClient client_;
  std::string heart_;
  std::string init_;
  std::optional<BackgroundProcess> worker_;
};

TEST_F(WorkerBrokerTest, TheWorkerReportsAndSurvivesAForcedClose) {
  StartWorker(testsupport::kBrokerPort);

  auto init = InitReport(20s);
  ASSERT_TRUE(init) << Log();
  EXPECT_EQ(*init, R"({"Mode":"arm","Organization":"org1","Pipe":"pipe1","Sn":")" + sn_ +
                       R"(","Vendor":"xy","Version":"0.0.42"})");
  EXPECT_GE(Heartbeats(3s), 2);

  const std::string q = sn_ + ".agent.publish.system";
  const auto bindings = testsupport::QueueBindings(q);
  EXPECT_EQ(bindings.size(), 1u + 1u + 1u + 7u) << q;  // default, agent, global, 7 groups
  EXPECT_EQ(testsupport::ConnectionPidsOf(worker_->Pid(), "consume").size(), 1u);

  // The broker closes the worker's publish connection.
  const auto pids = testsupport::ConnectionPidsOf(worker_->Pid(), "publish");
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(testsupport::BrokerCtl({"-q", "close_connection", pids[0], "test close"}).status, 0);
  (void)client_.Drain(heart_, 1500ms);
  EXPECT_GE(Heartbeats(3s), 2);
  const std::string log = Log();
  EXPECT_NE(log.find("publish connection connect failed, err is [rmq "), std::string::npos);
  EXPECT_NE(log.find(R"(Exception (320) Reason: \"CONNECTION_FORCED - test close\")"),
            std::string::npos);
  EXPECT_EQ(log.find("guest:guest"), std::string::npos);
  EXPECT_TRUE(worker_->Running());
}

TEST_F(WorkerBrokerTest, TheWorkerComesBackWhenTheBrokerDoes) {
  testsupport::BrokerRelay relay;  // the broker, as far as the worker can tell
  StartWorker(relay.Port());
  std::this_thread::sleep_for(3s);
  std::string log = Log();
  EXPECT_NE(log.find("Error in creating rabbitmq connection with [amqp://guest@127.0.0.1:" +
                     std::to_string(relay.Port()) + "/ error is "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("publish[ mq, reconnect failed, err is "), std::string::npos);

  relay.Enable();  // the next attempt comes 30 s after the first
  ASSERT_TRUE(InitReport(45s)) << Log();
  EXPECT_GE(Heartbeats(3s), 2);

  // The network drops every connection without a word, and is back at once.
  relay.Disable();
  relay.Enable();
  (void)client_.Drain(heart_, 2s);
  EXPECT_GE(Heartbeats(3s), 2);
  log = Log();
  EXPECT_NE(log.find("publish connection connect failed, err is [rmq "), std::string::npos);
  EXPECT_TRUE(worker_->Running());
}

// Restarts the shared broker: only where nothing else uses it (CI).
TEST_F(WorkerBrokerTest, TheWorkerComesBackAfterABrokerRestart) {
  if (!std::getenv("AGENT_TEST_BROKER_RESTART"))
    GTEST_SKIP() << "set AGENT_TEST_BROKER_RESTART=1 to restart the broker";
  StartWorker(testsupport::kBrokerPort);
  ASSERT_TRUE(InitReport(20s));
  const std::string script = testsupport::kSourceDir + "/scripts/broker.sh";
  ASSERT_EQ(testsupport::RunProgram({script, "stop", testsupport::kBrokerDir}, {}, 120s).status, 0);
  ASSERT_EQ(testsupport::RunProgram({script, "start", testsupport::kBrokerDir}, {}, 180s).status,
            0);
  BrokerClient watcher;
  const std::string heart = watcher.TempQueue("agent.heart.exchange", "agent.heart");
  int beats = 0;
  for (const auto& m : watcher.Drain(heart, 60s)) beats += m.body == sn_;
  EXPECT_GE(beats, 2) << Log();
  EXPECT_NE(Log().find("CONNECTION_FORCED - broker forced connection closure"), std::string::npos);
  EXPECT_TRUE(worker_->Running());
}

}  // namespace
}  // namespace agent
