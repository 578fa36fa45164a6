// Task intake end to end on the real broker: tasks are published to the box's
// queue by a test client playing the central service, the consumer runs them
// with real scripts, and the result reports are read back from the broker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "config/config.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "publish/consumer.hpp"
#include "publish/restore.hpp"
#include "publish/state.hpp"
#include "publish/task_message.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

namespace agent::publish {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testsupport::BrokerClient;

const std::set<std::string> kBusinessKeys = {
    "taskId", "sn",   "tag",    "signal", "version",  "businessId",    "versionId",
    "fanout", "pipe", "status", "mode",   "exitCode", "dockerParamStr"};
const std::set<std::string> kRestoreKeys = {"taskId",  "sn",         "tag",           "signal",
                                            "version", "businessId", "versionId",     "pipe",
                                            "status",  "exitCode",   "dockerParamStr"};

std::set<std::string> keysOf(const Json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// One worker's consumer for the whole process: it runs for ever, as in the
// worker.
struct Box {
  testsupport::TempDir dir;
  std::string queue;
  msgq::Connection* publish = nullptr;
};
Box* gBox = nullptr;

class BrokerIntake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::BrokerUp()) << "start the broker first: scripts/broker.sh start";
    if (gBox != nullptr) return;
    gBox = new Box;
    const std::string id = platform::UuidV4().substr(0, 8);
    msgq::Sn = "TEST-PUB-" + id;
    msgq::Mode = "m-" + id;
    msgq::Pipe = "p-" + id;
    msgq::Organization = "o-" + id;
    msgq::Deploy.clear();
    msgq::RootDir = gBox->dir.path() + "/";
    BusinessDir = gBox->dir / "business/";
    ASSERT_FALSE(platform::MakeDirs(BusinessDir));
    config::testing::SetConfig(config::ParseYaml("mq:\n  protocol: \"amqp\"\n  host: "
                                                 "\"127.0.0.1\"\n  port: 5672\n  user: "
                                                 "\"guest\"\n  passwd: \"guest\"\n")
                                   .Value());
    log::Init(gBox->dir / "agent.log", "debug");
    db::InitAt(gBox->dir / "agent.db");
    platform::testing::SetClockSpeed(1e5);
    gBox->queue = msgq::Sn + ".agent.publish.system";
    auto& pub = msgq::NewConnection("publish", "agent", {});
    ASSERT_FALSE(pub.Connect());
    auto& con = msgq::NewConnection("consume", "agent", {gBox->queue});
    ASSERT_FALSE(con.Connect());
    ASSERT_FALSE(con.BindQueue());
    gBox->publish = &pub;
    platform::Go("consumers", [&con, &pub] { Consumers(con, pub); });
  }

  void SetUp() override {
    reports = client.TempQueue("agent", msgq::Sn + std::string(kBusinessReportKey));
  }

  std::string Biz() const { return BusinessDir; }
  std::string Script(const std::string& name, const std::string& body) const {
    testsupport::WriteText(Biz() + name, "#!/bin/sh\n" + body + "\n");
    EXPECT_FALSE(platform::Chmod(Biz() + name, 0755));
    return Biz() + name;
  }
  MqMsg Task(const std::string& id, const std::string& script,
             const std::string& signal = "publish", const std::string& param = "{}") const {
    MqMsg m;
    m.TaskId = id;
    m.Sn = "SN-FROM-TASK";
    m.Tag = "tag-" + id;
    m.Signal = signal;
    m.ScriptType = "business";
    m.ScriptAddr = script;
    m.ScriptBinSum = platform::Md5HexFile(Biz() + script).Value();
    m.DockerParamStr = param;
    m.Version = "v" + id;
    m.NeedReport = 1;
    m.BusinessId = 41;
    m.VersionId = 42;
    m.Fanout = "fan-" + id;
    return m;
  }
  void Send(const std::string& body, const std::string& messageId) {
    client.Publish("", gBox->queue, body, messageId);
  }
  // The next report, parsed.
  Json Report() {
    auto m = client.Get(reports, 60s);
    if (!m) {
      ADD_FAILURE() << "no report";
      return Json::object();
    }
    EXPECT_EQ(m->exchange, "agent");
    return platform::ParseJson(m->body).Value();
  }
  // Messages of the box's queue not yet acknowledged (or not yet delivered).
  int Pending() {
    auto r = testsupport::BrokerCtl(
        {"-q", "-s", "list_queues", "name", "messages_ready", "messages_unacknowledged"});
    std::istringstream in(r.out);
    std::string name;
    int ready = 0, unacked = 0;
    while (in >> name >> ready >> unacked) {
      if (name == gBox->queue) return ready + unacked;
    }
    return -1;
  }
  static std::string Id() { return platform::UuidV4().substr(0, 8); }

  BrokerClient client;
  std::string reports;
};

TEST_F(BrokerIntake, SingleTaskReportsAsTheServiceSeesIt) {
  Script("ok.sh", "exit 0");
  Script("three.sh", "echo oops >&2; exit 3");
  const auto id = Id();
  MqMsg m = Task("ok" + id, "ok.sh", "publish", R"({"a":"<b>"})");
  Send(EncodeMqMsg(m), "m-ok" + id);
  Json r = Report();
  EXPECT_EQ(keysOf(r), kBusinessKeys);
  EXPECT_EQ(r, Json::parse(R"({"taskId":"ok)" + id + R"(","sn":"SN-FROM-TASK","tag":"tag-ok)" + id +
                           R"(","signal":"publish","version":"vok)" + id +
                           R"(","businessId":41,"versionId":42,"fanout":"fan-ok)" + id +
                           R"(","pipe":")" + msgq::Pipe + R"(","status":1,"mode":")" + msgq::Mode +
                           R"(","exitCode":0,"dockerParamStr":"{\"a\":\"<b>\"}"})"));

  MqMsg bad = Task("bad" + id, "three.sh");
  Send(EncodeMqMsg(bad), "m-bad" + id);
  r = Report();
  EXPECT_EQ(r["taskId"], "bad" + id);
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["exitCode"], 3);

  // No script named: a failed task with exit code 2, reported.
  MqMsg none = Task("none" + id, "ok.sh");
  none.ScriptAddr.clear();
  Send(EncodeMqMsg(none), "m-none" + id);
  r = Report();
  EXPECT_EQ(r["taskId"], "none" + id);
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["exitCode"], 2);
}

TEST_F(BrokerIntake, ArrayAndStagedFormsReportEveryTaskThatRan) {
  Script("ok.sh", "exit 0");
  const auto id = Id();
  const std::string array = "[" + EncodeMqMsg(Task("a1" + id, "ok.sh")) + "," +
                            EncodeMqMsg(Task("a2" + id, "ok.sh", "stop")) + "]";
  Send(array, "m-array" + id);
  EXPECT_EQ(Report()["taskId"], "a2" + id);  // other signals before publishes
  EXPECT_EQ(Report()["taskId"], "a1" + id);

  MqMsg dbOnly = Task("d1" + id, "ok.sh", "remove");
  dbOnly.NeedReport = 1;
  const std::string staged = R"({"clean":[)" + EncodeMqMsg(Task("c1" + id, "ok.sh", "clean")) +
                             R"(],"db":[)" + EncodeMqMsg(dbOnly) + R"(],"publish":[)" +
                             EncodeMqMsg(Task("p1" + id, "ok.sh")) + "]}";
  Send(staged, "m-staged" + id);
  EXPECT_EQ(Report()["taskId"], "c1" + id);
  Json last = Report();
  EXPECT_EQ(last["taskId"], "p1" + id);  // the db element runs nothing
  EXPECT_EQ(keysOf(last), kBusinessKeys);
}

TEST_F(BrokerIntake, RepeatedMessageIdIsAcknowledgedAndDropped) {
  const auto id = Id();
  const std::string runs = Biz() + "runs-" + id;
  Script("count.sh", "echo \"$1\" >> " + runs);
  Send(EncodeMqMsg(Task("first" + id, "count.sh", "publish", "1")), "dup" + id);
  Send(EncodeMqMsg(Task("again" + id, "count.sh", "publish", "2")), "dup" + id);
  Send("", "");  // no id at all
  Send(EncodeMqMsg(Task("third" + id, "count.sh", "publish", "3")), "other" + id);
  EXPECT_EQ(Report()["taskId"], "first" + id);
  EXPECT_EQ(Report()["taskId"], "third" + id);
  EXPECT_EQ(testsupport::ReadText(runs), "1\n3\n");
  for (int i = 0; i < 100 && Pending() != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Pending(), 0);
}

// A deeply nested body in any form is acknowledged and dropped like any body
// that does not decode; the handler lives on and runs the next task.
TEST_F(BrokerIntake, DeeplyNestedBodiesAreDroppedAndTheNextTaskRuns) {
  Script("ok.sh", "exit 0");
  const auto id = Id();
  std::string open, close;
  for (int i = 0; i < 50000; ++i) {
    open += "[";
    close += "]";
  }
  const std::string deep = open + close;
  MqMsg inner = Task("inner" + id, "ok.sh");
  std::string withDeepParam = EncodeMqMsg(inner);
  withDeepParam.insert(withDeepParam.size() - 1, R"(,"extra":)" + deep);
  const std::string bodies[] = {
      deep,                                                // array form
      R"({"tag":"x","dockerParam":{"a":)" + deep + "}}",   // single form
      R"({"clean":[],"db":[],"publish":[)" + deep + "]}",  // staged form
      withDeepParam,
  };
  int n = 0;
  for (const auto& body : bodies) Send(body, "m-deep" + std::to_string(n++) + id);
  Send(EncodeMqMsg(Task("after" + id, "ok.sh")), "m-after" + id);
  Json r = Report();
  EXPECT_EQ(r["taskId"], "after" + id);
  EXPECT_EQ(r["status"], 1);
  for (int i = 0; i < 100 && Pending() != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Pending(), 0);
}

TEST_F(BrokerIntake, BusinessTaskIsAcknowledgedOnlyAfterItsScriptEnded) {
  const auto id = Id();
  const std::string started = Biz() + "started-" + id, release = Biz() + "release-" + id;
  Script("hold.sh", "touch " + started + "\nwhile [ ! -e " + release + " ]; do sleep 0.05; done");
  Send(EncodeMqMsg(Task("hold" + id, "hold.sh")), "m-hold" + id);
  for (int i = 0; i < 600 && !platform::FileExists(started); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(platform::FileExists(started));
  EXPECT_EQ(Pending(), 1);  // delivered, not acknowledged while the script runs
  testsupport::WriteText(release, "");
  EXPECT_EQ(Report()["status"], 1);
  for (int i = 0; i < 100 && Pending() != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Pending(), 0);
}

TEST_F(BrokerIntake, LowerInstanceCountSendsASecondReportForTheReRun) {
  const auto id = Id();
  Script("scale.sh", "exit 0");
  MqMsg m =
      Task("scale" + id, "scale.sh", "publish", R"({"signal":"publish","instance_number":"2"})");
  ASSERT_FALSE(db::Operation(
      "insert into tag(id, sn, version, param, status, name, checksum, type, create_time) "
      "values(?, 'x', 'v', ?, 1, 'scale.sh', '', 'business', 0)",
      {m.Tag, std::string(R"({"instance_number":"5"})")}));
  Send(EncodeMqMsg(m), "m-scale" + id);
  Json first = Report();
  EXPECT_EQ(first["signal"], "publish");
  EXPECT_EQ(first["dockerParamStr"], m.DockerParamStr);
  Json second = Report();
  EXPECT_EQ(keysOf(second), kBusinessKeys);
  EXPECT_EQ(second["taskId"], m.TaskId);
  EXPECT_EQ(second["signal"], "publish");
  EXPECT_EQ(second["dockerParamStr"], R"({"instance_number":"2","signal":"publish"})");
  EXPECT_EQ(second["status"], 1);
}

TEST_F(BrokerIntake, RestorationReportsCarryTheirOwnKeySet) {
  const auto id = Id();
  Script("r-ok-" + id + ".sh", "exit 0");
  Script("r-killed-" + id + ".sh", "kill -9 $$");
  Script("r-net-" + id + ".sh", "exit 1");
  for (const std::string s : {"ok", "killed"}) {
    ASSERT_FALSE(db::Operation(
        "insert into tag(id, sn, version, param, status, name, checksum, type, businessId, "
        "create_time) values(?, 'x', 'v1', '{}', 1, ?, '', 'business', 5, 0)",
        {"r-" + s + "-" + id, Biz() + "r-" + s + "-" + id + ".sh"}));
  }
  CheckSql2RestartAllBusiness(*gBox->publish);
  std::map<std::string, Json> byTag;
  for (int i = 0; i < 2; ++i) {
    Json r = Report();
    byTag[r.value("tag", "")] = r;
  }
  // Businesses of earlier tests are restored too; only this test's count.
  for (int i = 0; i < 20 && !(byTag.count("r-ok-" + id) && byTag.count("r-killed-" + id)); ++i) {
    Json r = Report();
    byTag[r.value("tag", "")] = r;
  }
  Json ok = byTag["r-ok-" + id], killed = byTag["r-killed-" + id];
  EXPECT_EQ(keysOf(ok), kRestoreKeys);
  EXPECT_EQ(ok["signal"], "reboot_success");
  EXPECT_EQ(ok["status"], 1);
  EXPECT_EQ(ok["exitCode"], 0);
  EXPECT_EQ(ok["businessId"], 5);
  EXPECT_EQ(ok["versionId"], 0);
  EXPECT_EQ(ok["sn"], msgq::Sn);
  EXPECT_EQ(ok["taskId"].get<std::string>().size(), 32u);
  EXPECT_EQ(killed["signal"], "reboot_failed");
  EXPECT_EQ(killed["status"], 2);
  EXPECT_EQ(killed["exitCode"], 0);
}

}  // namespace
}  // namespace agent::publish

// The consumer task never ends: leave without running static destructors
// under it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (agent::publish::gBox != nullptr) {
    // The queue and group exchanges are durable: leave the shared broker clean.
    agent::testsupport::BrokerClient c;
    c.DeleteQueue(agent::publish::gBox->queue);
    for (const auto& x : agent::msgq::GroupExchanges(
             {agent::msgq::Mode, agent::msgq::Pipe, agent::msgq::Organization})) {
      c.DeleteExchange(x);
    }
  }
  std::fflush(nullptr);
  // The box's directory outlives every test (its consumer never stops).
  if (agent::publish::gBox != nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(agent::publish::gBox->dir.path(), ec);
  }
  std::_Exit(rc);
}
