#include "publish/consumer.hpp"

#include <mutex>

#include "db/db.hpp"
#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "publish/state.hpp"
#include "tests/publish/fixture.hpp"

namespace agent::publish {
namespace {

using namespace std::chrono_literals;
using testing::PublishFixture;

// Deliveries fed to PublishCommand by hand; each acknowledgement is recorded
// and logged, so its place among the handler's log lines shows.
class ConsumerTest : public PublishFixture {
 protected:
  void Deliver(const std::string& id, const std::string& body) {
    msgq::Delivery d;
    d.Body = body;
    d.MessageId = id;
    d.AckFn = [this, id]() -> platform::Error {
      std::lock_guard lk(mu);
      acks.push_back(id);
      log::Info("TEST-ACK ", id);
      return {};
    };
    ASSERT_TRUE(stream->Send(std::move(d)));
  }
  // Runs the handler task over what was delivered, to the end of the stream.
  void Drain() {
    stream->Close();
    PublishCommand(Offline(), stream);
    stream = std::make_shared<platform::Channel<msgq::Delivery>>(256);
  }
  // Position of a log text (after `from`); npos when missing.
  std::size_t At(const std::string& text, std::size_t from = 0) { return Log().find(text, from); }
  std::string Marker(const std::string& name) {
    return Script(name + ".sh", "echo " + name + " >> " + tmp / "order.txt");
  }
  std::string BusinessBody(const std::string& tag, const std::string& signal,
                           const std::string& addr, const std::string& extra = "") {
    return R"({"taskId":"task-)" + tag + R"(","sn":"S","tag":")" + tag + R"(","signal":")" +
           signal + R"(","scriptType":"business","version":"1","scriptAddr":")" + addr +
           R"(","scriptBinSum":")" + BodyMd5(testsupport::ReadText(bizDir + addr)) + "\"" + extra +
           "}";
  }
  long long Rows(const std::string& table) { return Int("select count(*) from " + table); }

  msgq::DeliveryStream stream = std::make_shared<platform::Channel<msgq::Delivery>>(256);
  std::mutex mu;
  std::vector<std::string> acks;
};

TEST_F(ConsumerTest, UnusableDeliveriesAreAcknowledgedAndDropped) {
  Marker("run");
  const std::string good = BusinessBody("biz", "publish", "run.sh");
  Deliver("", good);                                        // no message id
  Deliver("m1", "not json");                                // taken, then fails
  Deliver("m1", good);                                      // same id again
  Deliver("m2", "");                                        // empty body
  Deliver("m3", " [" + good + "]");                         // blank before "["
  Deliver("m4", R"({"tag":"biz","needReport":200})");       // out of range
  Deliver("m5", R"({"tag":"biz","taskId":["x"]})");         // wrong type
  Deliver("m6", "[]");                                      // nothing to do
  Deliver("m7", R"([{"tag":"a"},{"tag":7}])");              // one bad element
  Deliver("m8", R"({"clean":[],"publish":[]})");            // staged without db
  Deliver("m9", R"({"clean":{},"publish":[],"db":[]})");    // section not an array
  Deliver("m10", R"({"clean":[1],"publish":[],"db":[]})");  // element not an object
  Deliver("m11", R"({"clean":[],"publish":[],"db":null})");
  Deliver("m12", R"({"clean":[],"publish":[],"db":[]})");  // empty: nothing to do
  Deliver("m13", R"({"tag":"biz","scriptType":"unknown"})");
  Deliver("m14", "null");
  Drain();
  EXPECT_EQ(acks, (std::vector<std::string>{"", "m1", "m1", "m2", "m3", "m4", "m5", "m6", "m7",
                                            "m8", "m9", "m10", "m11", "m12", "m13", "m14"}));
  EXPECT_EQ(Lines(tmp / "order.txt"), "");
  EXPECT_EQ(Rows("tag"), 0);
  EXPECT_EQ(Rows("task_record"), 0);
  EXPECT_EQ(LogCount("publish command json parse failed"), 10);
  EXPECT_EQ(LogCount("publish command receive empty msg"), 1);
  EXPECT_EQ(LogCount("receive big-json publish msg "), 1);
  EXPECT_EQ(LogCount("receive big-big-json publish msg "), 6);
  EXPECT_EQ(LogCount("receive unknown publish msg, drop it "), 1);
  // Without a value: the array form, and staged bodies that lack a section.
  EXPECT_EQ(LogCount(R"("msg":"publish command json parse failed[]")"), 4);
}

TEST_F(ConsumerTest, BusinessIsAcknowledgedAfterItsScriptAndCommandBeforeItRuns) {
  Marker("run");
  Deliver("b1", BusinessBody("biz", "publish", "run.sh", R"(,"dockerParamStr":"{}")"));
  Deliver("c1", R"({"tag":"cmd","scriptType":"command","taskId":"c"})");
  Deliver("s1", R"({"tag":"plug","scriptType":"system","taskId":"s"})");
  Drain();
  EXPECT_EQ(acks, (std::vector<std::string>{"b1", "c1", "s1"}));
  EXPECT_LT(At("business success!!"), At("TEST-ACK [b1]"));
  EXPECT_LT(At("TEST-ACK [c1]"), At("command failed!!"));
  EXPECT_LT(At("system task without imageAddr, dropped "), At("TEST-ACK [s1]"));
  EXPECT_TRUE(AllFree.load());
  // The business row keeps the name as received.
  EXPECT_EQ(Text("select name from tag where id = 'biz' and sn = 'S'"), "run.sh");
  EXPECT_EQ(Int("select status from tag where id = 'biz'"), 1);
  EXPECT_EQ(Rows("tag"), 1);  // command and system tasks get no business row
  EXPECT_NE(At(R"(\"BusinessId\":0)"), std::string::npos);
}

TEST_F(ConsumerTest, ArrayRunsOtherSignalsFirstThenPublishesInOrder) {
  for (const char* n : {"a", "b", "c", "d"}) Marker(n);
  const std::string body =
      "[" + BusinessBody("a", "publish", "a.sh") + "," + BusinessBody("b", "stop", "b.sh") + "," +
      BusinessBody("c", "publish", "c.sh") + "," + BusinessBody("d", "clean", "d.sh") + "," +
      R"({"tag":"e","sn":"S","scriptType":"command","signal":"x"})" + "]";
  Deliver("m1", body);
  Drain();
  EXPECT_EQ(Lines(tmp / "order.txt"), "b\nd\na\nc\n");
  EXPECT_EQ(acks, std::vector<std::string>{"m1"});
  EXPECT_LT(At("TEST-ACK [m1]"), At("receive business publish msg "));
  EXPECT_EQ(Rows("tag"), 5);  // every element, whatever its kind
  // The ending step records the stop and clean signals.
  EXPECT_EQ(Int("select status from tag where id = 'b'"), 2);
  EXPECT_EQ(Int("select status from tag where id = 'a'"), 1);
}

TEST_F(ConsumerTest, StagedFormCleansRecordsThenPublishes) {
  for (const char* n : {"cl", "pu"}) Marker(n);
  const std::string body =
      R"({"clean":[)" + BusinessBody("cl", "clean", "cl.sh") +
      R"(,{"tag":"bad","needReport":999}],)" +
      R"("db":[{"tag":"gone","sn":"S","signal":"remove","scriptAddr":"g.sh","version":"2"},)" +
      R"({"tag":"kept","sn":"S","signal":"publish","scriptAddr":"k.sh","version":"2"}],)" +
      R"("publish":[)" + BusinessBody("pu", "publish", "pu.sh") + "]}";
  Deliver("m1", body);
  Drain();
  EXPECT_EQ(Lines(tmp / "order.txt"), "cl\npu\n");
  const auto ack = At("TEST-ACK [m1]");
  EXPECT_LT(At("business success!!"), ack);
  EXPECT_NE(At("business success!!", ack), std::string::npos);
  EXPECT_EQ(Int("select status from tag where id = 'gone'"), 2);
  EXPECT_EQ(Int("select status from tag where id = 'kept'"), 1);
  EXPECT_EQ(Rows("tag"), 2);  // handlers of the staged form record no rows
  EXPECT_EQ(Rows("task_record"), 2);
}

TEST_F(ConsumerTest, RowOfTheSameTagIsUpdatedUnlessItsVersionIsEmpty) {
  MqMsg m = Task("t", "biz", "publish", "run.sh", "{}");
  recordBusinessRow(m, 1);
  m.Version = "2.0";
  m.DockerParamStr = "{\"x\":1}";
  recordBusinessRow(m, 2);
  EXPECT_EQ(Rows("tag"), 1);
  EXPECT_EQ(Text("select version || param || status from tag"), "2.0{\"x\":1}2");
  ASSERT_FALSE(db::Operation("update tag set version = ''"));
  recordBusinessRow(m, 1);
  EXPECT_EQ(Rows("tag"), 2);
}

TEST_F(ConsumerTest, IntakeRecordsEachTaskWithItsOwnTypeAndNeverACutOne) {
  MqMsg plugin = Task("p", "plug", "publish", "", "arg");
  plugin.ScriptType = "system";
  plugin.ImageAddr = "plug/plug";
  plugin.ImageUrl = "http://x/plug.zip";
  plugin.ImageSum = "zipsum";
  plugin.ScriptSum = "filesum";
  recordBusinessRow(plugin, 1);
  EXPECT_EQ(Text("select type || '|' || name || '|' || reserve_str_1 || '|' || reserve_str_2 || "
                 "'|' || reserve_str_3 from tag where id = 'plug'"),
            "plugin|" + PluginDir + "plug/plug|http://x/plug.zip|zipsum|filesum");
  MqMsg command = Task("c", "cmd", "run", "c.sh", "");
  command.ScriptType = "command";
  recordBusinessRow(command, 1);
  EXPECT_EQ(Text("select type from tag where id = 'cmd'"), "command");

  MqMsg cut = Task("n", "nul", "publish", "run.sh", std::string("a\0b", 3));
  recordBusinessRow(cut, 1);
  EXPECT_EQ(Rows("tag"), 2);
  EXPECT_EQ(LogCount("task not recorded, its dockerParamStr holds a NUL character "), 1);
}

TEST_F(ConsumerTest, ShellCharactersInTagsPathsAndParametersAreJustText) {
  const std::string dir = "dir with 'quotes\" & $(x)";
  ASSERT_FALSE(platform::MakeDirs(bizDir + dir));
  Script(dir + "/run me.sh", "printf '%s' \"$1\" > " + tmp / "arg.txt");
  const std::string tag = R"(t a'g"; touch pwned; `id`)";
  MqMsg m = Task("t1", tag, "publish", dir + "/run me.sh", R"({"a":"$(touch pwned); `id` | &"})");
  m.ScriptBinSum = BodyMd5(testsupport::ReadText(bizDir + dir + "/run me.sh"));
  Deliver("m1", EncodeMqMsg(m));
  Drain();
  EXPECT_EQ(testsupport::ReadText(tmp / "arg.txt"), m.DockerParamStr);
  EXPECT_EQ(Text("select id from tag"), tag);
  EXPECT_EQ(Int("select status from task_record where id = 't1'"), 1);
  EXPECT_FALSE(platform::FileExists(bizDir + "pwned"));
  EXPECT_FALSE(platform::FileExists("pwned"));
}

TEST_F(ConsumerTest, LargeBodyIsHandled) {
  MqMsg m = Task("t1", "big", "", "run.sh", "{\"blob\":\"" + std::string(80 * 1024, 'x') + "\"}");
  Deliver("m1", EncodeMqMsg(m));
  Drain();
  EXPECT_EQ(Text("select param from tag where id = 'big'").size(), m.DockerParamStr.size());
  EXPECT_EQ(Int("select status from task_record where id = 't1'"), 1);
}

TEST_F(ConsumerTest, SuitabilityRules) {
  testsupport::WriteText(PublicIpInfoFile,
                         R"({"Nat":"nat1","Location":"Beijing","Operation":"null","Odd":5})");
  struct Case {
    int isCheck;
    std::string content;
    bool suitable;
  } cases[] = {
      {4, R"({"Nat":"nat2, NAT1 "})", true},
      {4, R"({"Nat":"nat2,nat3"})", false},
      {8, R"({"Location":"shanghai"})", false},
      {4 | 8, R"({"Nat":"nat1","Location":"shanghai"})", false},
      {4 | 8, R"({"Nat":"nat1","Location":"beijing"})", true},
      {16, R"({"Operation":"cmcc"})", true},  // the box's value "null" skips the rule
      {4, R"({})", true},                     // no list for the rule: no restriction
      {4, R"({"Nat":""})", true},
      {4, "not json", true},
      {4, R"({"Nat":5})", true},        // content that does not decode lets the task through
      {32, R"({"Nat":"nat2"})", true},  // no such rule
  };
  for (const auto& c : cases) {
    MqMsg m;
    m.IsCheck = c.isCheck;
    m.CheckContent = c.content;
    EXPECT_EQ(isSuitableForMe(m), c.suitable) << c.isCheck << " " << c.content;
  }
  EXPECT_EQ(platform::SleptTotal(), 0s);

  // A selected rule the box has no text value for rejects the task.
  testsupport::WriteText(PublicIpInfoFile, R"({"Nat":5})");
  MqMsg m;
  m.IsCheck = 4 | 8;
  m.CheckContent = R"({"Nat":"5"})";
  EXPECT_FALSE(isSuitableForMe(m));

  // Without the file: five looks 20 s apart, then the task goes through.
  std::remove(PublicIpInfoFile.c_str());
  EXPECT_TRUE(isSuitableForMe(m));
  EXPECT_EQ(platform::SleptTotal(), 100s);
}

TEST_F(ConsumerTest, UnsuitableTaskIsDroppedAndSuitableOneRuns) {
  Marker("run");
  testsupport::WriteText(PublicIpInfoFile, R"({"Nat":"nat1"})");
  Deliver("m1", BusinessBody("biz", "publish", "run.sh",
                             R"(,"isCheck":4,"checkContent":"{\"Nat\":\"other\"}")"));
  Deliver("m2", BusinessBody("biz", "publish", "run.sh",
                             R"(,"isCheck":4,"checkContent":"{\"Nat\":\"nat1\"}")"));
  Drain();
  EXPECT_EQ(acks, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(LogCount("not suitable for me , drop it "), 1);
  EXPECT_EQ(Lines(tmp / "order.txt"), "run\n");
}

// The dial-up account data in a task's parameter reaches no log line on any
// intake path, nor in the reports whose failed publish is logged whole.
TEST_F(ConsumerTest, AccountDataNeverReachesTheLog) {
  const std::string secret = "ACCOUNT-SECRET-4711";
  const std::string run = Marker("run");
  testsupport::WriteText(PublicIpInfoFile, R"({"Nat":"nat1"})");
  auto task = [&](const std::string& id, const std::string& signal, const std::string& param) {
    MqMsg m = Task(id, "biz-" + id, signal, "run.sh", param);
    m.Sn = "SN-OTHER";  // leaves the recorded row of the count alone
    m.ScriptBinSum = BodyMd5(testsupport::ReadText(run));
    m.NeedReport = 1;
    return m;
  };
  const std::string param = R"({"network_mode":"4","pppoe_info":")" + secret + R"("})";
  // A lower instance count gives merged and recorded parameters as well.
  const std::string scaled =
      R"({"instance_number":"1","signal":"publish","PPPoE_Info":{"user":")" + secret + R"("}})";
  BusinessRow("biz-single", "run.sh", R"({"instance_number":"3"})", 1);
  MqMsg unsuitable = task("unsuitable", "publish", param);
  unsuitable.IsCheck = 4;
  unsuitable.CheckContent = R"({"Nat":"other"})";
  Deliver("m1", EncodeMqMsg(task("single", "publish", scaled)));
  Deliver("m2", "[" + EncodeMqMsg(task("array", "publish", param)) + "]");
  Deliver("m3", R"({"clean":[],"db":[],"publish":[)" +
                    EncodeMqMsg(task("staged", "publish", param)) + "]}");
  Deliver("m4", EncodeMqMsg(unsuitable));
  Drain();
  EXPECT_EQ(LogCount(secret), 0);
  // The lines are there, masked.
  EXPECT_EQ(LogCount("receive business publish msg "), 3);
  EXPECT_EQ(LogCount("receive big-json publish msg "), 1);
  EXPECT_EQ(LogCount("receive big-big-json publish msg "), 1);
  EXPECT_EQ(LogCount("not suitable for me , drop it "), 1);
  EXPECT_EQ(LogCount("mergeParam:"), 1);
  EXPECT_GE(LogCount("publishConnect create failed"), 4);  // each report, logged whole
  EXPECT_GE(LogCount("******"), 10);
}

}  // namespace
}  // namespace agent::publish
