#include "publish/task_message.hpp"
#include "publish/state.hpp"

#include <gtest/gtest.h>

namespace agent::publish {
namespace {

TEST(TaskMessage, DecodesKeysExactlyThenRegardlessOfCase) {
  auto m = ParseMqMsg(
      R"({"taskId":"t1","SN":"s","signal":"publish","TAG":"biz","businessId":12,"VersionID":3,)"
      R"("needReport":1,"isCheck":4,"dockerParam":{"b":1,"a":[2.5]},"unknown":{"x":1},)"
      R"("scriptType":"business","fanout":null})");
  ASSERT_TRUE(m) << m.Err().Text();
  EXPECT_EQ(m->TaskId, "t1");
  EXPECT_EQ(m->Sn, "s");
  EXPECT_EQ(m->Tag, "biz");
  EXPECT_EQ(m->BusinessId, 12);
  EXPECT_EQ(m->VersionId, 3);
  EXPECT_EQ(m->NeedReport, 1);
  EXPECT_EQ(m->IsCheck, 4);
  EXPECT_EQ(m->Fanout, "");
  auto same = ParseMqMsg(R"({"tag":"biz","BusinessId":12})");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->BusinessId, 12);
}

TEST(TaskMessage, BadBodiesFailTheWholeDecode) {
  const char* bad[] = {
      "",
      "not json",
      R"({"tag":"x")",
      "5",
      R"("text")",
      R"({"needReport":200})",
      R"({"needReport":-129})",
      R"({"needReport":1.5})",
      R"({"needReport":"1"})",
      R"({"businessId":2147483648})",
      R"({"versionId":1e3})",
      R"({"taskId":5})",
      R"({"tag":["a"]})",
      R"({"dockerParam":"x"})",
      R"({"dockerParam":[1]})",
      R"({"isCheck":true})",
  };
  for (const char* body : bad) EXPECT_FALSE(ParseMqMsg(body)) << body;
  EXPECT_TRUE(ParseMqMsg(R"({"needReport":-128,"dockerParam":null,"tag":null})"));
  EXPECT_TRUE(ParseMqMsg("null"));  // nothing set: the staged form's test follows
  EXPECT_FALSE(ParseMqMsgArray(R"([{"tag":"a"},{"needReport":300}])"));
  EXPECT_FALSE(ParseMqMsgArray(R"([{"tag":"a"},"x"])"));
  EXPECT_EQ(ParseMqMsgArray("[]")->size(), 0u);
}

// A body of ~100 KB that nests 50,000 levels: an ordinary decode error in
// every form, wherever the nesting sits.
TEST(TaskMessage, DeepNestingIsADecodeError) {
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "[";
  deep += "1";
  for (int i = 0; i < 50000; ++i) deep += "]";
  const std::string task =
      R"({"tag":"t","scriptType":"business","dockerParam":{"x":)" + deep + "}}";
  EXPECT_FALSE(ParseMqMsg(deep));
  EXPECT_FALSE(ParseMqMsg(task));
  EXPECT_FALSE(ParseMqMsg(R"({"unknown":)" + deep + R"(,"tag":"t"})"));
  EXPECT_FALSE(ParseMqMsgArray(deep));
  EXPECT_FALSE(ParseMqMsgArray("[" + task + "]"));
  EXPECT_FALSE(ParseMqMsg(R"({"clean":[],"db":[],"publish":[)" + deep + "]}"));
}

TEST(TaskMessage, EncodesFieldsInOrderWithTheCapitalBusinessIdKey) {
  auto m = ParseMqMsg(
      R"({"taskId":"t<1>","tag":"a&b","businessId":5,"dockerParam":{"z":1,"a":1e21,"m":0.0000001},)"
      R"("needReport":-1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(EncodeMqMsg(*m),
            R"({"taskId":"t\u003c1\u003e","sn":"","signal":"","tag":"a\u0026b",)"
            R"("dockerParam":{"a":1e+21,"m":1e-7,"z":1},"imageUrl":"","imageSum":"",)"
            R"("imageAddr":"","scriptUrl":"","scriptSum":"","scriptBinSum":"","scriptAddr":"",)"
            R"("dockerParamStr":"","scriptType":"","version":"","needReport":-1,"BusinessId":5,)"
            R"("versionId":0,"fanout":"","isCheck":0,"checkContent":""})");
  EXPECT_NE(EncodeMqMsg(MqMsg{}).find(R"("dockerParam":null)"), std::string::npos);
}

TEST(TaskMessage, MasksTheAccountHoweverItsNameIsSpelled) {
  struct Case {
    std::string param, logged;
  } cases[] = {
      {R"({"pppoe_info":"u:p","n":1})", R"({"n":1,"pppoe_info":"******"})"},
      {R"({"a":{"PPPoE_INFO":{"u":"p"}}})", R"({"a":{"PPPoE_INFO":"******"}})"},
      {R"({"\u0070ppoe_info":"u:p"})", R"({"pppoe_info":"******"})"},
      // Nothing to hide: the text as it came, numbers and spacing untouched.
      {R"({ "n": 1, "user": "pppoe" })", R"({ "n": 1, "user": "pppoe" })"},
      {R"({"pppoe_info":null})", R"({"pppoe_info":null})"},
      {"not json pppoe_info", "not json pppoe_info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    EXPECT_EQ(MaskPPPoeInfo(c.param), c.logged);
    MqMsg m;
    m.TaskId = "t";
    m.DockerParamStr = c.param;
    MqMsg shown = m;
    shown.DockerParamStr = c.logged;
    EXPECT_EQ(EncodeMqMsgForLog(m), EncodeMqMsg(shown));
  }
}

}  // namespace
// Taken ids refuse their repeats; past the capacity the oldest is forgotten,
// so a long-running worker does not grow with every task.
TEST(TaskMessage, MessageIdsAreRememberedUpToTheCapacity) {
  MessageIdSet ids;
  const std::size_t cap = MessageIdSet::kCapacity;
  for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(ids.Add("id-" + std::to_string(i)));
  EXPECT_FALSE(ids.Add("id-0"));
  EXPECT_FALSE(ids.Add("id-" + std::to_string(cap - 1)));
  EXPECT_TRUE(ids.Add("id-new"));
  EXPECT_FALSE(ids.Contains("id-0"));
  EXPECT_TRUE(ids.Contains("id-1"));
  EXPECT_TRUE(ids.Contains("id-new"));
  EXPECT_TRUE(ids.Add("id-0"));  // forgotten, so taken again
  EXPECT_FALSE(ids.Contains("id-1"));
}

}  // namespace agent::publish
