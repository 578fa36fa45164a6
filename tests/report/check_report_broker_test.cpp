// The worker's own reports as the broker receives them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "report/startup_reports.hpp"
#include "report/state.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

namespace agent::report {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

class ReportBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::testing::SetConfig(
        config::ParseYaml("mq:\n  protocol: amqp\n  host: 127.0.0.1\n  port: 5672\n  user: guest\n"
                          "  passwd: guest\n")
            .Value());
    const std::string id = platform::UuidV4().substr(0, 8);
    msgq::Sn = "SN-" + id, msgq::Vendor = "v", msgq::Organization = "o", msgq::Pipe = "p";
    msgq::Mode = "m", msgq::Deploy.clear();
    db::InitAt(dir_ / "agent.db");
    log::Init(dir_ / "agent.log", "debug");
    client_.DeclareExchange("agent", "topic");
    conn_ = &msgq::NewConnection("reports-" + id, "agent", {});
    ASSERT_FALSE(conn_->Connect());
  }
  void TearDown() override {
    msgq::testing::ResetPool();
    db::testing::Close();
    log::testing::Reset();
    AutoCheck.clear();
  }
  // Bodies on queue that belong to this test's box.
  std::vector<std::string> ours(const std::string& queue, std::chrono::milliseconds window) {
    std::vector<std::string> out;
    for (auto& m : client_.Drain(queue, window)) {
      if (m.body.find("\"Sn\":\"" + msgq::Sn + "\"") != std::string::npos) out.push_back(m.body);
    }
    return out;
  }

  TempDir dir_;
  testsupport::BrokerClient client_;
  msgq::Connection* conn_ = nullptr;
};

TEST_F(ReportBrokerTest, TheBusinessRequestWaitsForEveryAwaitedCheck) {
  const std::string q = client_.TempQueue("agent", "agent.request.business");
  for (int type : {501, 502, 504}) AutoCheck[type] = "null";
  const std::string identity = R"("Deploy":"","Mode":"m","Organization":"o","Pipe":"p","Sn":")" +
                               msgq::Sn + R"(","Vendor":"v")";

  initCheckReportHandle(R"({"a":1,"Mode":"x"})", 501, *conn_);
  initCheckReportHandle(R"({"b":"<"})", 502, *conn_);
  EXPECT_TRUE(ours(q, 500ms).empty());

  initCheckReportHandle(R"({"c":true,"n":1.0e2})", 504, *conn_);
  EXPECT_EQ(ours(q, 2s),
            std::vector<std::string>{"{" + identity + R"(,"a":1,"b":"\u003c","c":true,"n":100})"});

  initCheckReportHandle(R"({"d":2.5})", 503, *conn_);
  EXPECT_EQ(ours(q, 2s), std::vector<std::string>{
                             "{" + identity + R"(,"a":1,"b":"\u003c","c":true,"d":2.5,"n":100})"});

  // A result whose body is the text null is awaited again.
  initCheckReportHandle("null", 505, *conn_);
  EXPECT_TRUE(ours(q, 500ms).empty());
}

// Threads of this process with the given name.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    if (testsupport::ReadText(t.path() / "comm") == name + "\n") ++n;
  }
  return n;
}

// While the broker cannot be reached, check results keep coming: one task
// waits with the latest request, and the broker gets that one request once
// it is there.
TEST_F(ReportBrokerTest, BusinessRequestsWaitingForTheBrokerAreCoalesced) {
  const std::string q = client_.TempQueue("agent", "agent.request.business");
  msgq::Connection& later = msgq::NewConnection("later-" + msgq::Sn, "agent", {});
  platform::testing::SetClockSpeed(1000);
  for (int type : {501, 502, 504}) AutoCheck[type] = "null";
  initCheckReportHandle(R"({"a":1})", 501, later);
  initCheckReportHandle(R"({"b":2})", 502, later);
  for (int i = 0; i < 30; ++i) {
    initCheckReportHandle(R"({"c":)" + std::to_string(i) + "}", 504, later);
    EXPECT_LE(threadsNamed("business-reques"), 1);
  }
  // The retry is logged by the request's own task, which a busy machine may run late.
  const auto retried = [&] {
    return testsupport::ReadText(dir_ / "agent.log").find("reTry times: ") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !retried(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(retried());
  ASSERT_FALSE(later.Connect());
  const auto got = ours(q, 2s);
  platform::testing::SetClockSpeed(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("a":1,"b":2,"c":29)"), std::string::npos) << got[0];
  EXPECT_EQ(threadsNamed("business-reques"), 0);
}

TEST_F(ReportBrokerTest, VersionAndInitReportsUseTheirRoutingKeys) {
  const std::string version = client_.TempQueue("agent", msgq::Sn + ".agent.runningVersion.report");
  const std::string init = client_.TempQueue("agent", "agent.report.init");
  VersionReport(*conn_);
  InitReport(*conn_);
  EXPECT_EQ(ours(version, 1s), std::vector<std::string>{platform::ToJson(BuildVersionReport())});
  EXPECT_EQ(ours(init, 1s), std::vector<std::string>{platform::ToJson(BuildInitReport())});
}

}  // namespace
}  // namespace agent::report
