// Broker connections against the real broker of scripts/broker.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "tests/msgq/relay.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

namespace agent::msgq {
namespace {

using namespace std::chrono_literals;
using testsupport::BrokerClient;
using testsupport::ReadText;
using testsupport::TempDir;

constexpr std::uint32_t kFixedFlags = 0x8000 | 0x4000 | 0x0080;  // type, encoding, message id

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string shortId() { return platform::UuidV4().substr(0, 8); }

class BrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::BrokerUp()) << "start the broker first: scripts/broker.sh start";
  }

  void SetUp() override {
    WorkDir = dir_.path() + "/";
    std::filesystem::create_directories(dir_ / "config");
    Configure({});
    // Own names per test: the broker is shared with other test binaries.
    const std::string id = shortId();
    Sn = "TEST-" + id;
    Mode = "m-" + id, Pipe = "p-" + id, Organization = "o-" + id, Deploy.clear();
    name_ = "conn-" + id;
    key_ = "agent.report.test-" + id;
    log::Init(dir_ / "agent.log", "debug");
    platform::testing::SetClockSpeed(1e6);
    platform::testing::ResetSleptTotal();
  }

  void TearDown() override {
    testing::ResetPool();
    for (const auto& q : queues_) client_.DeleteQueue(q);
    for (const auto& x : exchanges_) client_.DeleteExchange(x);
    log::testing::Reset();
    platform::testing::SetClockSpeed(1);
  }

  void Configure(std::map<std::string, std::string> mq) {
    std::map<std::string, std::string> v = {{"protocol", "amqp"},
                                            {"host", "127.0.0.1"},
                                            {"port", "5672"},
                                            {"user", "guest"},
                                            {"passwd", "guest"}};
    for (auto& [k, val] : mq) v[k] = val;
    std::string y = "mq:\n";
    for (auto& [k, val] : v)
      y += "  " + k + ": " + (k == "port" || k == "reconnectSpread" ? val : "\"" + val + "\"") +
           "\n";
    config::testing::SetConfig(config::ParseYaml(y).Value());
  }

  std::string Log() { return ReadText(dir_ / "agent.log"); }

  Connection& Publisher() { return NewConnection(name_, "agent", {}); }

  // A queue bound to the "agent" exchange that sees everything published there.
  std::string WatchAgentExchange(const std::string& key = "#") {
    client_.DeclareExchange("agent", "topic");
    return client_.TempQueue("agent", key);
  }

  // The next message on queue with this body; others (the broker is shared) are skipped.
  std::optional<testsupport::BrokerMessage> Find(const std::string& queue,
                                                 const std::string& body) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto m = client_.Get(queue, 1s);
      if (m && m->body == body) return m;
    }
    return std::nullopt;
  }

  void WaitClosed(Connection& c) {
    for (int i = 0; i < 200 && c.IsOpen(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(c.IsOpen());
    // The watchers are then waiting to hand over.
    std::this_thread::sleep_for(200ms);
  }

  TempDir dir_;
  std::string name_;
  std::string key_;  // a routing key to "agent" that only this test uses
  BrokerClient client_;
  std::vector<std::string> queues_;
  std::vector<std::string> exchanges_;
};

TEST_F(BrokerTest, BindQueueBindsTheBoxQueueToItsExchanges) {
  const struct {
    const char* deploy;
    const char* suffix;
    std::size_t groups;
    bool global;
  } cases[] = {
      {"", ".agent.publish.system", 7, true},
      {"d", ".agent.publish.system", 15, true},
      {"", ".agent.other", 7, false},
  };
  for (const auto& c : cases) {
    Deploy = c.deploy;
    if (!Deploy.empty()) Deploy += "-" + shortId();
    const std::string q = Sn + c.suffix;
    queues_.push_back(q);
    Connection& conn = NewConnection("consume-" + shortId(), "agent", {q});
    ASSERT_FALSE(conn.Connect());
    ASSERT_FALSE(conn.BindQueue());

    std::vector<std::string> elements = {Mode, Pipe, Organization};
    if (!Deploy.empty()) elements.push_back(Deploy);
    const auto groups = GroupExchanges(elements);
    ASSERT_EQ(groups.size(), c.groups);
    exchanges_.insert(exchanges_.end(), groups.begin(), groups.end());

    std::set<std::string> want(groups.begin(), groups.end());
    want.insert("agent");
    if (c.global) want.insert("global.config.exchange");
    std::set<std::string> got;
    for (const auto& [source, key] : testsupport::QueueBindings(q)) {
      if (source.empty()) continue;  // the broker's default binding
      EXPECT_EQ(key, q);
      got.insert(source);
    }
    EXPECT_EQ(got, want) << q;

    // Bound in the fixed order, one record each.
    const std::string log = Log();
    std::size_t at = 0;
    for (const auto& x : groups) {
      at = log.find("bindExchange success : [" + x + "]", at);
      ASSERT_NE(at, std::string::npos) << x;
    }
    testing::ResetPool();
  }
}

TEST_F(BrokerTest, PublishedMessagesCarryTheFixedPropertiesOnTheChosenExchange) {
  client_.DeclareExchange("agent.heart.exchange", "topic");
  client_.DeclareExchange("agent.fixband", "topic");
  const std::string heart = client_.TempQueue("agent.heart.exchange", "#");
  const std::string fixband = client_.TempQueue("agent.fixband", "#");
  const std::string agent = WatchAgentExchange();

  Connection& c = Publisher();
  ASSERT_FALSE(c.Connect());
  const struct {
    const char* key;
    const std::string* queue;
    const char* exchange;
  } cases[] = {
      {"agent.heart", &heart, "agent.heart.exchange"},
      {"agent.heart.x", &agent, "agent"},
      {"agent.report.fixband", &fixband, "agent.fixband"},
      {"agent.report.init", &agent, "agent"},
      {"agent.report.init", &agent, "agent"},
  };
  std::set<std::string> ids;
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::map<std::string, std::set<std::string>> want;  // queue -> bodies
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    const std::string body = "{\"k\":\"\xe4\xb8\xad\"}\n\x01 " + name_ + std::to_string(i);
    want[*k.queue].insert(body);
    ASSERT_FALSE(c.Publish(body, k.key));
    auto m = Find(*k.queue, body);
    ASSERT_TRUE(m) << k.key;
    EXPECT_EQ(m->exchange, k.exchange);
    EXPECT_EQ(m->routingKey, k.key);
    EXPECT_EQ(m->flags, kFixedFlags);
    EXPECT_EQ(m->contentType, "Text/plain");
    EXPECT_EQ(m->contentEncoding, "utf-8");
    EXPECT_TRUE(std::regex_match(m->messageId, uuid)) << m->messageId;
    ids.insert(m->messageId);
  }
  EXPECT_EQ(ids.size(), std::size(cases));
  // Nothing of ours went anywhere else.
  for (const std::string* q : {&heart, &fixband, &agent}) {
    for (const auto& m : client_.Drain(*q, 300ms))
      EXPECT_EQ(m.body.find(name_), std::string::npos) << m.exchange << " " << m.routingKey;
  }
}

// A body larger than the negotiated frame size goes out in several body
// frames of one message, whole and in order.
TEST_F(BrokerTest, ABodyLargerThanAFrameArrivesWhole) {
  const std::string agent = WatchAgentExchange();
  Connection& c = Publisher();
  ASSERT_FALSE(c.Connect());
  std::string body = name_;
  for (int i = 0; body.size() < 3 * 131072 + 17; ++i) body += std::to_string(i) + ",";
  ASSERT_FALSE(c.Publish(body, "agent.report.init"));
  auto m = Find(agent, body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body.size(), body.size());
  EXPECT_EQ(m->contentType, "Text/plain");
  // The connection is still good for the next one.
  ASSERT_FALSE(c.Publish(name_ + "-after", "agent.report.init"));
  EXPECT_TRUE(Find(agent, name_ + "-after"));
}

TEST_F(BrokerTest, ABrokerSideCloseReachesErrWithItsReplyCodeAndText) {
  Connection& c = Publisher();
  ASSERT_FALSE(c.Connect());
  ASSERT_EQ(testsupport::CloseConnections(name_, "test close"), 1);
  const std::string reason = R"(Exception (320) Reason: "CONNECTION_FORCED - test close")";
  std::set<std::string> got;
  auto err = c.Err();
  for (int i = 0; i < 2; ++i) {
    auto e = err->RecvFor(i == 0 ? 10s : 2s);
    ASSERT_TRUE(e) << i;
    got.insert(e->Text());
  }
  // Both watchers report the same loss; the connection's first is enough.
  EXPECT_EQ(got, (std::set<std::string>{"rmq connect err Closed, err is " + reason,
                                        "rmq channel err Closed, err is " + reason}));
  EXPECT_FALSE(c.IsOpen());
}

TEST_F(BrokerTest, CloseProducesNothingAndLeavesPublishWithoutAChannel) {
  Connection& c = Publisher();
  ASSERT_FALSE(c.Connect());
  auto err = c.Err();
  EXPECT_FALSE(c.Close());
  EXPECT_FALSE(err->RecvFor(1s));
  EXPECT_FALSE(c.HasChannel());
  EXPECT_TRUE(testsupport::ConnectionPids(name_).empty());

  platform::testing::ResetSleptTotal();
  auto e = c.Publish("the body", "agent.report.init");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "publishConnect is nil");
  EXPECT_EQ(platform::SleptTotal(), 2s);
  const std::string log = Log();
  EXPECT_EQ(count(log, "close mq channel[]"), 1);
  EXPECT_EQ(count(log, "close mq connection[]"), 1);
  EXPECT_NE(log.find("publishConnect create failed,发送消息失败msg:[the body]"), std::string::npos);

  // Closed again and connected anew: the new connection is watched as before.
  EXPECT_FALSE(c.Close());
  ASSERT_FALSE(c.Connect());
  ASSERT_EQ(testsupport::CloseConnections(name_, "again"), 1);
  EXPECT_TRUE(c.Err()->RecvFor(10s));
}

TEST_F(BrokerTest, PublishAfterABrokerSideCloseReconnectsAndDelivers) {
  const std::string q = WatchAgentExchange(key_);
  Connection& c = Publisher();
  ASSERT_FALSE(c.Connect());
  ASSERT_EQ(testsupport::CloseConnections(name_, "restart"), 1);
  WaitClosed(c);

  ASSERT_FALSE(c.Publish("after", key_));
  auto m = client_.Get(q);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "after");
  EXPECT_TRUE(c.IsOpen());
  EXPECT_EQ(testsupport::ConnectionPids(name_).size(), 1u);
  const std::string log = Log();
  EXPECT_EQ(count(log, "publish connection connect failed, err is [rmq "), 1) << log;
  EXPECT_NE(log.find(R"(Exception (320) Reason: \"CONNECTION_FORCED - restart\")"),
            std::string::npos);
  EXPECT_EQ(platform::SleptTotal(), 0s);  // the first attempt succeeded
}

TEST_F(BrokerTest, AFailedDeclarationClosesTheChannelAndReconnectRecovers) {
  const std::string q = Sn + ".agent.publish.system";
  queues_.push_back(q);
  client_.DeclareQueue(q, false);  // the agent declares it durable
  Connection& c = NewConnection(name_, "agent", {q});
  ASSERT_FALSE(c.Connect());
  auto err = c.Err();
  auto e = c.BindQueue();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind(
                R"(Exception (406) Reason: "PRECONDITION_FAILED - inequivalent arg 'durable')", 0),
            0u)
      << e.Text();
  auto watched = err->RecvFor(5s);
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched->Text(), "rmq channel err Closed, err is " + e.Text());
  EXPECT_FALSE(c.IsOpen());
  EXPECT_NE(Log().find("error in declaring the queue [Exception (406)"), std::string::npos);

  client_.DeleteQueue(q);
  std::vector<std::string> elements = {Mode, Pipe, Organization};
  for (const auto& x : GroupExchanges(elements)) exchanges_.push_back(x);
  ASSERT_FALSE(c.Reconnect(0));
  EXPECT_TRUE(c.IsOpen());
  EXPECT_EQ(testsupport::QueueBindings(q).size(), 1u + 1u + 1u + 7u);
}

TEST_F(BrokerTest, AGroupExchangeThatCannotBeDeclaredPanics) {
  client_.DeclareExchange(Pipe, "topic");  // the agent wants a fanout
  exchanges_.push_back(Pipe);
  exchanges_.push_back(Mode);
  const std::string q = Sn + ".agent.publish.system";
  queues_.push_back(q);
  Connection& c = NewConnection(name_, "agent", {q});
  ASSERT_FALSE(c.Connect());
  EXPECT_THROW((void)c.BindQueue(), platform::PanicError);
  EXPECT_NE(Log().find(R"("level":"panic")"), std::string::npos);
  EXPECT_NE(Log().find("Error in Exchange Declare: Exception (406)"), std::string::npos);
}

TEST_F(BrokerTest, TlsNeedsTheRightAuthorityAndPresentsTheOptionalClientPair) {
  namespace fs = std::filesystem;
  const std::string tls = testsupport::kBrokerTlsDir;
  const struct {
    const char* ca;  // file copied to config/cacert.pem, or nothing
    bool pair;
    bool ok;
  } cases[] = {
      {"ca.pem", true, true},
      {"ca.pem", false, true},
      {"other-ca.pem", true, false},
      {nullptr, true, false},
  };
  Configure({{"protocol", "amqps"}, {"host", "localhost"}, {"port", "5671"}});
  const std::string q = WatchAgentExchange(key_);
  for (const auto& c : cases) {
    const std::string cfg = dir_ / "config";
    fs::remove(cfg + "/cacert.pem");
    fs::remove(cfg + "/rmq-client.cert.pem");
    fs::remove(cfg + "/rmq-client.key.pem");
    if (c.ca) fs::copy_file(tls + "/" + c.ca, cfg + "/cacert.pem");
    if (c.pair) {
      fs::copy_file(tls + "/client.cert.pem", cfg + "/rmq-client.cert.pem");
      fs::copy_file(tls + "/client.key.pem", cfg + "/rmq-client.key.pem");
    }
    const std::string label = std::string(c.ca ? c.ca : "no CA") + (c.pair ? " + pair" : "");
    name_ = "tls-" + shortId();
    Connection& conn = Publisher();
    const auto e = conn.Connect();
    EXPECT_EQ(!e, c.ok) << label << ": " << e.Text();
    if (c.ok) {
      EXPECT_FALSE(conn.Publish(label, key_));
      auto m = client_.Get(q);
      ASSERT_TRUE(m) << label;
      EXPECT_EQ(m->body, label);
      const auto subject = testsupport::PeerCertSubjects()[name_];
      EXPECT_EQ(subject.find("agent-client") != std::string::npos, c.pair) << subject;
    } else {
      EXPECT_NE(
          Log().find("Error in creating rabbitmq connection with [amqps://guest@localhost:5671/ "
                     "error is "),
          std::string::npos);
    }
    testing::ResetPool();
  }
}

TEST_F(BrokerTest, DialFailuresAreReturnedAndLoggedWithoutThePassword) {
  const struct {
    std::map<std::string, std::string> mq;
    const char* error;
  } cases[] = {
      {{{"passwd", "wr0ng-s3cret"}}, "ACCESS_REFUSED"},
      {{{"user", "n@body"}, {"passwd", "wr0ng-s3cret"}}, "ACCESS_REFUSED"},
      {{{"protocol", "ftp"}}, "unsupported protocol \"ftp\""},
      {{{"port", std::to_string(testsupport::UnusedPort())}}, "a socket error occurred"},
  };
  for (const auto& c : cases) {
    Configure(c.mq);
    name_ = "dial-" + shortId();
    const auto e = Publisher().Connect();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find(c.error), std::string::npos) << e.Text();
  }
  const std::string log = Log();
  EXPECT_EQ(log.find("wr0ng-s3cret"), std::string::npos);
  EXPECT_EQ(log.find("guest:"), std::string::npos);
  EXPECT_NE(log.find("Error in creating rabbitmq connection with [amqp://n%40body@127.0.0.1:5672/ "
                     "error is "),
            std::string::npos);
  EXPECT_NE(log.find("with [ftp://guest@127.0.0.1:5672/ error is  unsupported protocol"),
            std::string::npos);
}

// What the ending worker shows on standard error, after its panic record:
// the time asked of the sleep seam and whether it lies in [least, most].
// The ending child also removes its own copy of the test directory, which
// no destructor will.
Connection* otherConnection = nullptr;
std::string childDir;
platform::Duration sleptLeast, sleptMost;
void printSchedule() {
  const platform::Duration slept = platform::SleptTotal();
  std::fprintf(stderr, "\nslept %lld in range %d other %d\n", static_cast<long long>(slept.count()),
               sleptLeast <= slept && slept <= sleptMost,
               otherConnection && otherConnection->HasChannel() ? 1 : 0);
  std::error_code ec;
  std::filesystem::remove_all(childDir, ec);
}

TEST_F(BrokerTest, ReconnectWaitsByTheScheduleAndTheGiveUpEndsTheWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using std::chrono::minutes;
  using std::chrono::seconds;
  constexpr platform::Duration whole =
      seconds(30) + minutes(3) + minutes(5) + minutes(10) + 35 * minutes(20);
  static_assert(whole == std::chrono::hours(11) + minutes(58) + seconds(30));
  constexpr platform::Duration below30s = seconds(30) - platform::Duration(1);
  const struct {
    int start;
    std::string spread;  // mq.reconnectSpread as written in YAML, empty: absent
    platform::Duration least, most;
    bool refused = false;  // an error record tells the value was not used
  } cases[] = {
      {0, "", whole, whole},
      {3, "", minutes(10) + 35 * minutes(20), minutes(10) + 35 * minutes(20)},
      {38, "", minutes(20), minutes(20)},
      {39, "", seconds(0), seconds(0)},
      {-1, "", seconds(0), seconds(0)},
      // A spread adds [0, spread) to the wait.
      {38, "30", minutes(20), minutes(20) + below30s},
      {38, "0.5", minutes(20),
       minutes(20) + std::chrono::milliseconds(500) - platform::Duration(1)},
      {39, "30", seconds(0), seconds(0)},  // no wait, no extra
      // Zero and unusable values leave the schedule exact.
      {38, "0", minutes(20), minutes(20)},
      {38, "-5", minutes(20), minutes(20), true},
      {38, "3601", minutes(20), minutes(20), true},
      {38, "\"soon\"", minutes(20), minutes(20), true},
      // Each of the 39 waits draws its own extra: one draw alone stays below
      // 30 s, while 39 draws sum below 30 s with a chance of 1/39!.
      {0, "30", whole + seconds(30), whole + 39 * below30s},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> mq;
    mq["port"] = std::to_string(testsupport::UnusedPort());
    if (!c.spread.empty()) mq["reconnectSpread"] = c.spread;
    // Ends the process even where a task handler would catch a panic.
    EXPECT_EXIT(
        {
          log::testing::Reset();  // records to standard error
          // Another pooled connection, closed too by the give-up.
          otherConnection = &NewConnection("other-" + shortId(), "agent", {});
          if (otherConnection->Connect()) std::abort();
          Configure(mq);
          childDir = dir_.path();
          sleptLeast = c.least;
          sleptMost = c.most;
          std::at_quick_exit(printSchedule);
          try {
            (void)NewConnection(name_, "agent", {}).Reconnect(c.start);
          } catch (...) {
          }
          std::abort();
        },
        ::testing::ExitedWithCode(2),
        std::string(c.refused ? "invalid setting, no spread used: mq.reconnectSpread .*" : "") +
            "\"level\":\"panic\".*conn-[0-9a-f]+\\[ mq, reconnect connect err .*\nslept [0-9]+ "
            "in range 1 other 0\n")
        << c.start << " spread " << c.spread;
  }
}

TEST_F(BrokerTest, DeliveriesAreAcknowledgedOnTheirOwnChannelOnly) {
  const std::string q = Sn + ".agent.publish.system";
  queues_.push_back(q);
  for (const auto& x : GroupExchanges({Mode, Pipe, Organization})) exchanges_.push_back(x);
  Connection& c = NewConnection(name_, "agent", {q});
  ASSERT_FALSE(c.Connect());
  ASSERT_FALSE(c.BindQueue());
  auto streams = c.Consume();
  ASSERT_TRUE(streams.Ok()) << streams.Err().Text();
  ASSERT_EQ(streams->size(), 1u);
  auto stream = streams->at(q);

  client_.Publish("agent", q, "one", "id-1");
  client_.Publish("agent", q, "two", "id-2");
  auto d1 = stream->RecvFor(10s);
  auto d2 = stream->RecvFor(10s);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->Body, "one");
  EXPECT_EQ(d1->MessageId, "id-1");
  EXPECT_EQ(d2->MessageId, "id-2");
  EXPECT_FALSE(d1->Ack());

  ASSERT_FALSE(c.Reconnect(0));
  EXPECT_FALSE(stream->Recv());  // the old stream ends with its channel
  // The old tag would close the new channel; it is dropped instead.
  EXPECT_TRUE(d2->Ack());
  auto again = c.Consume();
  ASSERT_TRUE(again.Ok());
  auto redelivered = again->at(q)->RecvFor(10s);
  ASSERT_TRUE(redelivered);
  EXPECT_EQ(redelivered->MessageId, "id-2");
  EXPECT_FALSE(redelivered->Ack());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(c.IsOpen());

  testing::ResetPool();
  EXPECT_FALSE(client_.Get(q, 500ms));  // both acknowledgements took effect
}

TEST_F(BrokerTest, AnIdleConnectionKeepsAnsweringHeartbeats) {
  const std::string q = WatchAgentExchange(key_);
  Connection& c = Publisher();
  ASSERT_FALSE(c.Connect());
  // The broker drops a silent connection after about three heartbeat intervals.
  std::this_thread::sleep_for(40s);
  EXPECT_TRUE(c.IsOpen());
  EXPECT_FALSE(c.Publish("still here", key_));
  auto m = client_.Get(q);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "still here");
  EXPECT_EQ(Log().find("publish connection connect failed"), std::string::npos);
}

TEST_F(BrokerTest, ALostStreamDropsTheDeliveriesItStillHolds) {
  const std::string q = Sn + ".agent.publish.system";
  queues_.push_back(q);
  for (const auto& x : GroupExchanges({Mode, Pipe, Organization})) exchanges_.push_back(x);
  Connection& c = NewConnection(name_, "agent", {q});
  ASSERT_FALSE(c.Connect());
  ASSERT_FALSE(c.BindQueue());
  auto streams = c.Consume();
  ASSERT_TRUE(streams.Ok());
  auto stream = streams->at(q);
  for (const char* id : {"id-1", "id-2", "id-3"}) client_.Publish("agent", q, id, id);
  // The handler is busy with the first while the others wait in its stream.
  auto running = stream->RecvFor(10s);
  ASSERT_TRUE(running);
  for (int i = 0; i < 100; ++i) {
    const auto r = testsupport::BrokerCtl({"list_queues", "-q", "name", "messages_unacknowledged"});
    if (r.out.find(q + "\t3") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(testsupport::CloseConnections(name_, "lost"), 1);
  WaitClosed(c);
  // The broker hands all three out again; the old handler takes nothing more.
  EXPECT_FALSE(stream->Recv());
  EXPECT_TRUE(running->Ack());  // from the lost channel: not sent
}

TEST_F(BrokerTest, CloseDoesNotWaitForAPublishTheBrokerNoLongerReads) {
  testsupport::Relay relay(testsupport::kBrokerPort);
  Configure({{"port", std::to_string(relay.Port())}});
  Connection& c = Publisher();
  ASSERT_FALSE(c.Connect());
  relay.Stall();
  std::atomic<bool> done{false};
  platform::Error last;
  std::thread publisher([&] {
    const std::string big(16 << 10, 'b');
    for (int i = 0; i < 4096 && !last; ++i) last = c.Publish(big, key_);
    done = true;
  });
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(done.load()) << "the publish was not blocked";
  auto closing = std::async(std::launch::async, [&] { return c.Close(); });
  // A hang guard, not a timing: without the cut Close never returns.
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  (void)closing.get();
  publisher.join();
  EXPECT_TRUE(last);  // the blocked publish failed instead of hanging
  EXPECT_FALSE(c.HasChannel());
  EXPECT_FALSE(c.Err()->RecvFor(300ms));  // closed on purpose: no loss reported
}

TEST_F(BrokerTest, PublishConfirmedSucceedsOnlyOnTheBrokersAck) {
  const std::string q = WatchAgentExchange(key_);
  Connection& c = Publisher();
  ASSERT_FALSE(c.Connect());
  ASSERT_FALSE(c.PublishConfirmed("confirmed", key_));
  auto m = Find(q, "confirmed");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags, kFixedFlags);
  // Plain publishes on the confirming channel go on as before, and their
  // answers do not confuse the next confirmed one.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(c.Publish("plain", key_));
  ASSERT_FALSE(c.PublishConfirmed("confirmed again", key_));
  EXPECT_TRUE(Find(q, "confirmed again"));

  // A queue that refuses more messages: the broker answers with a nack.
  const std::string full = "full-" + shortId();
  const std::string fullKey = key_ + ".full";
  client_.DeclareQueue(full, false);
  queues_.push_back(full);
  client_.Bind(full, "agent", fullKey);
  ASSERT_EQ(testsupport::BrokerCtl({"set_policy", "--apply-to", "queues", full, "^" + full + "$",
                                    R"({"max-length":0,"overflow":"reject-publish"})"})
                .status,
            0);
  auto nacked = c.PublishConfirmed("refused", fullKey);
  (void)testsupport::BrokerCtl({"clear_policy", full});
  ASSERT_TRUE(nacked);
  EXPECT_NE(nacked.Text().find("nack"), std::string::npos) << nacked.Text();
  EXPECT_NE(Log().find("发送消息失败msg:[" + nacked.Text() + " refused]"), std::string::npos);
}

TEST_F(BrokerTest, ABatchIsConfirmedMessageByMessage) {
  Connection& c = Publisher();
  ASSERT_FALSE(c.Connect());
  // A queue that takes three messages and refuses the rest.
  const std::string q = "batch-" + shortId();
  const std::string key = key_ + ".batch";
  client_.DeclareExchange("agent", "topic");
  client_.DeclareQueue(q, false);
  queues_.push_back(q);
  client_.Bind(q, "agent", key);
  ASSERT_EQ(testsupport::BrokerCtl({"set_policy", "--apply-to", "queues", q, "^" + q + "$",
                                    R"({"max-length":3,"overflow":"reject-publish"})"})
                .status,
            0);
  const std::vector<std::string_view> msgs = {"m0", "m1", "m2", "m3", "m4"};
  std::vector<bool> confirmed;
  auto err = c.PublishConfirmedBatch(msgs, key, confirmed);
  (void)testsupport::BrokerCtl({"clear_policy", q});
  ASSERT_TRUE(err);
  EXPECT_EQ(confirmed, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_NE(err.Text().find("2 of 5 messages not confirmed: the broker refused 2 (nack)"),
            std::string::npos)
      << err.Text();
  // One line for the batch, with the first message that did not go.
  EXPECT_EQ(count(Log(), "发送消息失败msg:"), 1);
  EXPECT_NE(Log().find("发送消息失败msg:[" + err.Text() + " m3]"), std::string::npos);
  std::vector<std::string> got;
  while (auto m = client_.Get(q, 1s)) got.push_back(m->body);
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2"}));
  // Each message has an id of its own.
  ASSERT_FALSE(c.PublishConfirmedBatch({"n0", "n1"}, key, confirmed));
  EXPECT_EQ(confirmed, (std::vector<bool>{true, true}));
  const auto n0 = client_.Get(q, 1s), n1 = client_.Get(q, 1s);
  ASSERT_TRUE(n0 && n1);
  EXPECT_NE(n0->messageId, n1->messageId);

  // The channel closes before any answer: nothing is confirmed.
  Connection& lost = NewConnection("lost-" + shortId(), "missing-" + shortId(), {});
  ASSERT_FALSE(lost.Connect());
  err = lost.PublishConfirmedBatch(msgs, key_, confirmed);
  ASSERT_TRUE(err);
  EXPECT_EQ(confirmed, std::vector<bool>(5, false));
  EXPECT_NE(err.Text().find("5 of 5 messages not confirmed"), std::string::npos) << err.Text();
}

TEST_F(BrokerTest, PublishConfirmedFailsWhenNoAnswerComes) {
  // The channel closes first: the exchange does not exist.
  const std::string missing = "missing-" + shortId();
  Connection& lost = NewConnection("lost-" + shortId(), missing, {});
  ASSERT_FALSE(lost.Connect());
  auto e = lost.PublishConfirmed("nowhere", key_);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("channel closed"), std::string::npos) << e.Text();
  auto watched = lost.Err()->RecvFor(5s);
  ASSERT_TRUE(watched);
  EXPECT_NE(watched->Text().find("Exception (404)"), std::string::npos) << watched->Text();

  // The broker stops answering: the bound ends the wait.
  testsupport::Relay relay(testsupport::kBrokerPort);
  Configure({{"port", std::to_string(relay.Port())}});
  Connection& c = Publisher();
  ASSERT_FALSE(c.Connect());
  relay.Stall();
  auto late = c.PublishConfirmed("unanswered", key_, 300ms);
  ASSERT_TRUE(late);
  EXPECT_NE(late.Text().find("in time"), std::string::npos) << late.Text();
}

TEST_F(BrokerTest, TlsVerifiesTheBrokerByNameOrByAddress) {
  namespace fs = std::filesystem;
  const std::string certs = dir_ / "certs";
  fs::create_directories(certs);
  testsupport::MakeServerCert(certs, "ip", "IP:127.0.0.1");
  testsupport::MakeServerCert(certs, "dns", "DNS:localhost");
  testsupport::MakeServerCert(certs, "otherip", "IP:127.0.0.2");
  fs::copy_file(certs + "/ca.pem", dir_ / "config/cacert.pem");
  const std::string q = WatchAgentExchange(key_);
  const struct {
    const char* cert;
    const char* host;
    bool ok;
  } cases[] = {
      {"ip", "127.0.0.1", true},       {"dns", "localhost", true}, {"dns", "127.0.0.1", false},
      {"otherip", "127.0.0.1", false}, {"ip", "localhost", false},
  };
  for (const auto& k : cases) {
    const std::string label = std::string(k.cert) + " by " + k.host;
    testsupport::Relay relay(testsupport::kBrokerPort, certs + "/" + k.cert + ".cert.pem",
                             certs + "/" + k.cert + ".key.pem");
    Configure({{"protocol", "amqps"}, {"host", k.host}, {"port", std::to_string(relay.Port())}});
    name_ = "tls-" + shortId();
    Connection& conn = Publisher();
    const auto e = conn.Connect();
    EXPECT_EQ(!e, k.ok) << label << ": " << e.Text();
    if (k.ok) {
      EXPECT_FALSE(conn.Publish(label, key_));
      EXPECT_TRUE(Find(q, label)) << label;
    }
    testing::ResetPool();
  }
}

}  // namespace
}  // namespace agent::msgq
