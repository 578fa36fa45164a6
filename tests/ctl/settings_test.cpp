// What the operator types, checked before anything is sent.
#include <gtest/gtest.h>

#include "ctl/settings.hpp"
#include "ctl/tasks.hpp"
#include "msgq/broker_settings.hpp"
#include "msgq/tally.hpp"
#include "tests/support/harness.hpp"

namespace agent::ctl {
namespace {

using msgq::Answer;
using msgq::LoadBrokerConfig;
using msgq::ParseBrokerUrl;
using msgq::ShownUrl;
using msgq::Taken;
using msgq::Tally;

TEST(BrokerUrl, TheFormsAnOperatorWrites) {
  struct Case {
    std::string url;
    bool ok;
    std::string protocol = {}, host = {}, user = {}, passwd = {}, vhost = {};
    int port = 0;
  };
  const std::vector<Case> cases = {
      {"amqp://guest:guest@127.0.0.1:5672/", true, "amqp", "127.0.0.1", "guest", "guest", "/",
       5672},
      {"amqps://ops@broker.example", true, "amqps", "broker.example", "ops", "", "/", 5671},
      {"amqp://a%40b:p%3Aw@[::1]:15672/fleet%2Fone", true, "amqp", "::1", "a@b", "p:w", "fleet/one",
       15672},
      {"amqp://u:p@host:0/", false},
      {"amqp://u:p@host:99999/", false},
      {"amqp://host:5672/", false},  // no user
      {"http://u@host/", false},
      {"amqp://u:p%4@host/", false},  // cut escape
      {"amqp://u@:5672/", false},
  };
  for (const Case& c : cases) {
    auto d = ParseBrokerUrl(c.url);
    ASSERT_EQ(d.Ok(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(d->protocol, c.protocol) << c.url;
    EXPECT_EQ(d->host, c.host) << c.url;
    EXPECT_EQ(d->port, c.port) << c.url;
    EXPECT_EQ(d->user, c.user) << c.url;
    EXPECT_EQ(d->passwd, c.passwd) << c.url;
    EXPECT_EQ(d->vhost, c.vhost) << c.url;
    EXPECT_EQ(ShownUrl(*d).find(c.passwd.empty() ? "\x01" : ":" + c.passwd + "@"),
              std::string::npos);
  }
}

TEST(BrokerConfig, ABoxsConfigurationPlainOrEncrypted) {
  testsupport::TempDir dir;
  const std::string yaml =
      "mq:\n  protocol: amqps\n  host: \"localhost\"\n  port: 5671\n  user: box\n"
      "  passwd: s3cret\n";
  testsupport::WriteText(dir / "plain.yaml", yaml);
  testsupport::WriteEncrypted(dir / "prod.yaml", yaml);
  testsupport::WriteText(dir / "cacert.pem", "x");
  for (const char* f : {"plain.yaml", "prod.yaml"}) {
    auto d = LoadBrokerConfig(dir / f);
    ASSERT_TRUE(d) << d.Err().Text();
    EXPECT_EQ(d->protocol, "amqps");
    EXPECT_EQ(d->port, 5671);
    EXPECT_EQ(d->passwd, "s3cret");
    EXPECT_EQ(d->caFile, dir / "cacert.pem");  // a box keeps its TLS files beside it
  }
  // The box's pair: the vendor file beside it is merged over.
  testsupport::TempDir box;
  testsupport::WriteEncrypted(box / "prod.yaml",
                              "mq:\n  protocol: amqp\n  host: h\n  port: 5672\n"
                              "  user: u\n  passwd: old\n");
  testsupport::WriteEncrypted(box / "vendor.yaml", "mq:\n  passwd: fromvendor\n");
  auto merged = LoadBrokerConfig(box / "prod.yaml");
  ASSERT_TRUE(merged) << merged.Err().Text();
  EXPECT_EQ(merged->passwd, "fromvendor");
  testsupport::WriteText(dir / "bad.yaml", "mq:\n  protocol: amqp\n  host: h\n");
  auto bad = LoadBrokerConfig(dir / "bad.yaml");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.Err().Text().find("mq.port"), std::string::npos);
  testsupport::WriteText(dir / "noise", "\x01\x02 not yaml at all");
  EXPECT_FALSE(LoadBrokerConfig(dir / "noise"));
}

TEST(Targets, SerialsFromListsAndFilesInOrderOnce) {
  testsupport::TempDir dir;
  testsupport::WriteText(dir / "sns", "# fleet\nC1\n  B2  \n\nA1 # again\n");
  auto sns = CollectSns({"A1,B2", "D4"}, dir / "sns");
  ASSERT_TRUE(sns) << sns.Err().Text();
  EXPECT_EQ(*sns, (std::vector<std::string>{"A1", "B2", "D4", "C1"}));
  for (const char* bad : {"a.b", "a*", "#", "a b", "x,,y"}) {
    EXPECT_FALSE(CollectSns({bad}, "")) << bad;
  }
  EXPECT_FALSE(CollectSns({}, dir / "missing"));
}

TEST(Limits, CountsAndPercentages) {
  struct Case {
    std::string text;
    std::int64_t total;
    Round r;
    std::int64_t want;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"3", 10, Round::Up, 3},     {"0", 10, Round::Down, 0},  {"25%", 10, Round::Up, 3},
      {"25%", 10, Round::Down, 2}, {"1%", 3, Round::Up, 1},    {"1%", 3, Round::Down, 0},
      {"100%", 7, Round::Up, 7},   {"101%", 7, Round::Up, -1}, {"-1", 7, Round::Up, -1},
      {"x", 7, Round::Up, -1},     {"%", 7, Round::Up, -1},    {"", 7, Round::Up, -1},
  };
  for (const Case& c : cases) {
    auto v = ParseLimit(c.text, c.total, c.r);
    if (c.want < 0) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, c.want) << c.text;
    }
  }
}

std::string key(const std::string& sn) { return sn + ".agent.publish.command.report"; }

TEST(Tally, ReportsThatDoNotCountAndTheExitStatus) {
  Tally t("T1", {"A", "B", "C"}, -1);
  Answer a;
  std::string note;
  EXPECT_EQ(t.Take(key("A"), "not json", 0, a, note), Taken::Malformed);
  EXPECT_EQ(t.Take(key("A"), R"({"taskId":"T2","sn":"A","status":1})", 0, a, note),
            Taken::OtherTask);
  EXPECT_EQ(t.Take(key("A"), R"({"taskId":"T1","sn":"A"})", 0, a, note), Taken::Malformed);
  EXPECT_EQ(t.Take("agent.report.agentUpdate", R"({"taskId":"T1","status":1})", 0, a, note),
            Taken::Malformed);
  EXPECT_EQ(t.Take(key("A"), R"({"taskId":"T1","sn":"B","status":1})", 0, a, note),
            Taken::Malformed);  // one box may not answer for another
  EXPECT_EQ(t.Take(key("Z"), R"({"taskId":"T1","sn":"Z","status":1})", 0, a, note),
            Taken::NotExpected);
  EXPECT_EQ(t.Take(key("A"), R"({"taskId":"T1","sn":"A","status":1,"exitCode":0,"result":"hi\n"})",
                   1.5, a, note),
            Taken::Counted);
  EXPECT_EQ(a.output, "hi\n");
  EXPECT_EQ(t.ExitStatus(), 3);  // B and C did not answer
  EXPECT_EQ(t.Take(key("A"), R"({"taskId":"T1","sn":"A","status":2,"exitCode":1})", 2, a, note),
            Taken::Duplicate);
  EXPECT_NE(note.find("answered again"), std::string::npos);
  EXPECT_EQ(t.Ok(), 1);  // the second answer is not counted
  // A group task's report carries an empty sn: the routing key names the box.
  EXPECT_EQ(t.Take(key("B"), R"({"taskId":"T1","sn":"","status":2,"exitCode":7,"result":"e-o"})", 2,
                   a, note),
            Taken::Counted);
  EXPECT_EQ(a.sn, "B");
  t.NotSent("C");
  EXPECT_TRUE(t.Complete());
  EXPECT_EQ(t.ExitStatus(), 1);
  EXPECT_EQ(t.SummaryJson(),
            R"({"summary":{"expected":3,"ok":1,"failed":1,"noAnswer":0,"notSent":1}})");
  EXPECT_EQ(Tally::JsonLine(a),
            R"({"sn":"B","taskId":"T1","status":2,"exitCode":7,"output":"e-o","seconds":2})");

  // Not sent is not a failure; an agent update report names its box in the body.
  Tally u("U", {"X", "Y"}, -1);
  u.NotSent("Y");
  EXPECT_EQ(u.Take("agent.report.agentUpdate", R"({"taskId":"U","sn":"X","status":1})", 0, a, note),
            Taken::Counted);
  EXPECT_EQ(u.ExitStatus(), 3);
  Tally group("G", {}, 2);
  EXPECT_EQ(group.Take(key("X"), R"({"taskId":"G","sn":"","status":1})", 0, a, note),
            Taken::Counted);
  EXPECT_FALSE(group.Complete());
  EXPECT_EQ(group.NoAnswer(), 1);
}

// A box's output must not drive the operator's terminal.
TEST(Tally, OutputIsShownInertAndCutOnACharacter) {
  struct Case {
    std::string output, shown;
  };
  const std::vector<Case> cases = {
      {"disk full\rSN9  ok  exit 0", "disk full\\rSN9  ok  exit 0"},
      {"\x1b[2K\x1b[1Aok", "\\x1b[2K\\x1b[1Aok"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"bad \xff byte\xc3", "bad \\xff byte\\xc3"},
      {"c1 \xc2\x9b controls", "c1 \\xc2\\x9b controls"},
      {"first\nsecond", "first"},
      {std::string(56, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       std::string(56, 'a') + "\xc3\xa9..."},
      {"tab\tstays, é stays", "tab\tstays, é stays"},
  };
  for (const Case& c : cases) {
    Answer a;
    a.sn = "S";
    a.status = 2;
    a.exitCode = 1;
    a.output = c.output;
    const std::string line = Tally::TextLine(a);
    EXPECT_EQ(line.substr(line.find("s  ") + 3), c.shown) << c.output;
  }
}

TEST(Tasks, TheArchiveDependsOnTheScriptOnly) {
  testsupport::TempDir dir;
  testsupport::WriteText(dir / "hello.sh", "#!/bin/sh\necho hi\n");
  auto a = ZipScript(dir / "hello.sh");
  auto b = ZipScript(dir / "hello.sh");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->md5, b->md5);
  EXPECT_EQ(a->entry, "agentctl-hello.sh");
  const auto m = ExecTask("T", *a, "http://h/x.zip", "p");
  const std::string body = TaskBodyFor(m, "SN1");
  auto back = msgq::ParseMqMsg(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sn, "SN1");
  EXPECT_EQ(back->ScriptSum, a->md5);
  EXPECT_EQ(back->ScriptType, "command");
  EXPECT_EQ(back->NeedReport, 1);
  testsupport::WriteText(dir / "empty.sh", "");
  EXPECT_FALSE(ZipScript(dir / "empty.sh"));
}

}  // namespace
}  // namespace agent::ctl
