// The flow store killed (SIGKILL) at every boundary between two changes that
// reach the disk, in a process of its own: the next steps must find file and
// checksum agreeing, keep every report that was kept, and send each again
// only when the kill came after the broker confirmed it and before the store
// recorded that.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

namespace agent::report {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

struct Child {
  int status = -1;
  std::vector<std::string> points;  // the boundaries passed, the last one where it died
};

Child runChild(const std::string& dir, int killAt, std::vector<std::string> args) {
  std::vector<std::string> argv = {FLOW_STORE_CHILD, dir, std::to_string(testsupport::kBrokerPort),
                                   std::to_string(killAt)};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = testsupport::RunProgram(argv, dir, 60s);
  Child c;
  c.status = r.status;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) c.points.push_back(line);
  if (c.status != 0 && c.status != 128 + SIGKILL) ADD_FAILURE() << r.err;
  return c;
}

class FlowStoreKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = platform::UuidV4().substr(0, 8);
    client_.DeclareExchange("agent", "topic");
    client_.DeclareExchange("agent.fixband", "topic");
  }
  std::string body(const std::string& tag) const {
    return R"({"reg":")" + id_ + "-" + tag + R"("})";
  }
  // A queue of its own on "agent.fixband" for one round.
  std::string fixbandQueue(int round) {
    const std::string q = "fixband-" + id_ + "-" + std::to_string(round);
    client_.DeclareQueue(q, false);
    client_.Bind(q, "agent.fixband", "#");
    return q;
  }
  // How often each of this test's bodies arrived, and their order of first arrival.
  std::map<std::string, int> received(const std::string& q, std::vector<std::string>* order) {
    std::map<std::string, int> n;
    for (const auto& m : client_.Drain(q, 1s)) {
      if (m.body.find(id_) == std::string::npos) continue;
      if (n[m.body]++ == 0 && order) order->push_back(m.body);
    }
    return n;
  }
  static std::string log(const TempDir& dir) { return testsupport::ReadText(dir / "agent.log"); }

  std::string id_;
  testsupport::BrokerClient client_;
};

TEST_F(FlowStoreKillTest, AStoreStepKilledAnywhereKeepsEveryKeptReport) {
  const std::string a = body("a"), b = body("b"), c = body("c"), d = body("d");
  std::vector<std::string> seen;
  for (int k = 0;; ++k) {
    SCOPED_TRACE("kill at point " + std::to_string(k));
    TempDir dir;
    const std::string q = fixbandQueue(k);
    ASSERT_EQ(runChild(dir.path(), -1, {"store", a, b}).status, 0);
    const Child killed = runChild(dir.path(), k, {"store", c});
    if (killed.status == 0) {
      EXPECT_EQ(killed.points, (std::vector<std::string>{"written", "committed", "renamed"}));
      client_.DeleteQueue(q);
      break;
    }
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    const std::string at = killed.points.back();
    seen.push_back(at);
    // The next failed report is kept beside the others, and the next
    // successful one sends them all.
    ASSERT_EQ(runChild(dir.path(), -1, {"store", d}).status, 0);
    ASSERT_EQ(runChild(dir.path(), -1, {"flush"}).status, 0);
    std::vector<std::string> order;
    const auto n = received(q, &order);
    // The report being stored is kept once its checksum is recorded.
    std::vector<std::string> want = {a, b};
    if (at != "written") want.push_back(c);
    want.push_back(d);
    EXPECT_EQ(order, want) << at;
    for (const auto& [line, times] : n) EXPECT_EQ(times, 1) << line;
    const std::string text = log(dir);
    EXPECT_EQ(text.find("unsafe"), std::string::npos) << text;
    EXPECT_NE(text.find(at == "written" ? "roll back FLOWCRYPT" : "append FLOWCRYPT is "),
              std::string::npos);
    EXPECT_FALSE(platform::FileExists(dir / "f.crypt"));
    EXPECT_FALSE(platform::FileExists(dir / "f.crypt.new"));
    client_.DeleteQueue(q);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"written", "committed", "renamed"}));
}

TEST_F(FlowStoreKillTest, AFlushKilledAnywhereSendsEveryLineAndRepeatsOnlyWhatWasInFlight) {
  struct Scenario {
    int refused;  // the queue takes two lines and refuses the rest
    std::vector<std::string> points;
  };
  const std::vector<Scenario> scenarios = {
      {0, {"sending", "sent", "committed", "removed"}},
      {2, {"sending", "sent", "written", "committed", "renamed"}},
  };
  const std::vector<std::string> lines = {body("a"), body("b"), body("c"), body("d")};
  int round = 0;
  for (const auto& s : scenarios) {
    for (int k = 0;; ++k, ++round) {
      SCOPED_TRACE("refused " + std::to_string(s.refused) + ", kill at point " + std::to_string(k));
      TempDir dir;
      const std::string q = fixbandQueue(round);
      std::vector<std::string> store = {"store"};
      store.insert(store.end(), lines.begin(), lines.end());
      ASSERT_EQ(runChild(dir.path(), -1, store).status, 0);
      if (s.refused) {
        ASSERT_EQ(testsupport::BrokerCtl({"set_policy", "--apply-to", "queues", q, "^" + q + "$",
                                          R"({"max-length":2,"overflow":"reject-publish"})"})
                      .status,
                  0);
      }
      const Child killed = runChild(dir.path(), k, {"flush"});
      if (s.refused) (void)testsupport::BrokerCtl({"clear_policy", q});
      const bool clean = killed.status == 0;
      if (clean) {
        EXPECT_EQ(killed.points, s.points);
      } else {
        ASSERT_EQ(killed.status, 128 + SIGKILL);
        ASSERT_EQ(killed.points.back(), s.points[static_cast<std::size_t>(k)]);
      }
      const std::string e = body("e-" + std::to_string(k));
      ASSERT_EQ(runChild(dir.path(), -1, {"store", e}).status, 0);
      ASSERT_EQ(runChild(dir.path(), -1, {"flush"}).status, 0);
      const auto n = received(q, nullptr);
      // Confirmed lines whose removal was not yet recorded go again; no
      // other line does, and none is lost.
      const std::string at = clean ? "" : killed.points.back();
      const bool inFlight = at == "sent" || at == "written";
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool confirmedFirst = i < lines.size() - static_cast<std::size_t>(s.refused);
        const auto it = n.find(lines[i]);
        ASSERT_NE(it, n.end()) << lines[i];
        EXPECT_EQ(it->second, inFlight && confirmedFirst ? 2 : 1) << lines[i] << " " << at;
      }
      EXPECT_EQ(n.count(e), 1u);
      const std::string text = log(dir);
      EXPECT_EQ(text.find("unsafe"), std::string::npos) << text;
      EXPECT_FALSE(platform::FileExists(dir / "f.crypt"));
      EXPECT_FALSE(platform::FileExists(dir / "f.crypt.new"));
      client_.DeleteQueue(q);
      if (clean) break;
    }
  }
}

}  // namespace
}  // namespace agent::report
