// Report forms and the boot decision, without a broker.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "report/forward.hpp"
#include "report/lifecycle.hpp"
#include "report/socket_loop.hpp"
#include "report/state.hpp"
#include "tests/support/harness.hpp"

namespace agent::report {
namespace {

using platform::Json;
using testsupport::TempDir;
using testsupport::WriteText;

class ReportFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    msgq::Sn = "SN1", msgq::Vendor = "v", msgq::Organization = "o<", msgq::Pipe = "p";
  }
  void TearDown() override { msgq::testing::ResetIdentity(); }
};

std::set<std::string> keysOf(const Json& obj) {
  std::set<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.insert(it.key());
  return out;
}

TEST_F(ReportFormsTest, RoutingKeyByType) {
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "devinfo"},       {2, "businessinfo"},       {3, "flowinfo"},       {4, "netinfo"},
      {5, "regedt"},        {6, "regedt.single"},      {7, "defaultinfo"},    {10, "defaultinfo"},
      {11, "devinfo.used"}, {12, "businessinfo.used"}, {13, "flowinfo.used"}, {14, "netinfo.used"},
      {15, "defaultinfo"},  {42, "defaultinfo"},       {0, "defaultinfo"},
  };
  for (const auto& [type, kind] : cases) EXPECT_EQ(ReportRoutingKey(type), "agent.report." + kind);
}

TEST_F(ReportFormsTest, ForwardedBodyIsRewrittenCompactSortedWithTheBoxIdentity) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1})", R"({"Organization":"o\u003c","Pipe":"p","Sn":"SN1","Vendor":"v","a":1})"},
      // Identity members are replaced, numbers take the peers' form.
      {R"({ "Sn" : "other", "z":[1.50, 1e21, 1E-7, 9007199254740993], "b":{"y":2,"x":"<&>"} })",
       R"({"Organization":"o\u003c","Pipe":"p","Sn":"SN1","Vendor":"v",)"
       R"("b":{"x":"\u003c\u0026\u003e","y":2},"z":[1.5,1e+21,1e-7,9007199254740992]})"},
      {"{}", R"({"Organization":"o\u003c","Pipe":"p","Sn":"SN1","Vendor":"v"})"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ForwardBody(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
  for (const char* bad : {"[1]", "null", "\"text\"", "{", "", "{\"a\":1} x"})
    EXPECT_FALSE(ForwardBody(bad)) << bad;
}

// The rewrite reads the text itself; the same through a parsed document is the
// reference. Hand-picked forms, then a few thousand damaged copies of them.
TEST_F(ReportFormsTest, RewriteAgreesWithTheParsedDocumentOnEveryInput) {
  // Inside {"d":...}: 512 levels in all, the most a document takes, and 513.
  const std::string deep512 = std::string(510, '[') + "[]" + std::string(510, ']');
  const std::string deep513 = std::string(511, '[') + "[]" + std::string(511, ']');
  std::string wide = "{";  // more members than the small-object sort takes, some repeated
  for (int i = 0; i < 40; ++i)
    wide += (i ? "," : "") + std::string("\"k") + std::to_string((i * 7) % 23) +
            "\":" + std::to_string(i);
  wide += "}";
  const std::vector<std::string> seeds = {
      R"({"b":1,"a":2,"b":3,"B":[1,{"z":0,"z":{}}]})",
      R"({"sn":"x","SN":1,"\u017Fn":2,"\u212Aey":3,"Vendor":null,"pipe ":4})",
      R"({"n":[0,-0,-0.0,1e21,1E-7,12345678901234567890,18446744073709551616,1e400,1e-400]})",
      R"({"n":[01,1.,.5,-,+1,1e,1e+,0x10,NaN,Infinity,1.5e3]})",
      R"({"s":"\"\\\/\b\f\n\r\t\u0000\u00e9\u2028\ud83d\ude00<&>"})",
      R"({"s":"\ud83d"} {"s":"\ude00"} {"s":"\ud83d\u0041"} {"s":"\x"} {"s":"\u12G4"})",
      "{\"s\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      "{\"s\":\"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff\"}",
      "{\"s\":\"a\tb\"}",
      std::string("{\"a\":1}\0", 8),
      " \t\r\n{ \"a\" : [ true , false , null ] } \n",
      R"({"a":tru,"b":nul,"c":falsey})",
      R"({"a":[1,],"b":{"x":1,}})",
      "{\"d\":" + deep512 + "}",
      "{\"d\":" + deep513 + "}",
      "[{}]",
      "\"{}\"",
      wide,
  };
  auto check = [](const std::string& in) {
    const auto fast = ForwardBody(in);
    const auto slow = testing::ForwardBodyWithDocument(in);
    ASSERT_EQ(fast.Ok(), slow.Ok()) << in;
    if (fast.Ok()) {
      ASSERT_EQ(*fast, *slow) << in;
    }
  };
  // The well-formed ones are written the fast way, not by the fallback.
  const platform::JsonMember identity[] = {{"Sn", msgq::Sn},
                                           {"Vendor", msgq::Vendor},
                                           {"Organization", msgq::Organization},
                                           {"Pipe", msgq::Pipe}};
  for (const std::string& s : {seeds[0], seeds[1], seeds[4], seeds[6], seeds[10], seeds[13], wide})
    EXPECT_TRUE(platform::RewriteJsonObject(s, msgq::IsIdentityName, identity)) << s;
  for (const auto& s : seeds) {
    check(s);
    // Each object alone, where the seed holds several.
    for (std::size_t from = 0, sp; (sp = s.find("} {", from)) != std::string::npos; from = sp + 2)
      check(s.substr(from, sp + 1 - from));
  }
  // Thousands of members in descending order, some repeated: the sort that
  // takes them keeps the last of each name (and is not quadratic).
  std::string many = "{";
  for (int i = 3000; i > 0; --i)
    many += "\"m" + std::to_string(i % 2500 + 10000) + "\":" + std::to_string(i) + ",";
  many.back() = '}';
  check(many);
  EXPECT_TRUE(platform::RewriteJsonObject(many, msgq::IsIdentityName, identity));
  const std::string alphabet = "{}[]\\\",:0-1.eE+ntfu\x7f\xc3\xa9\xed\xff \t\n";
  std::uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 8) % 65536; };
  for (int round = 0; round < 4000; ++round) {
    std::string s = seeds[next() % seeds.size()];
    for (int k = 0, edits = 1 + static_cast<int>(next() % 3); k < edits && !s.empty(); ++k) {
      const std::size_t at = next() % s.size();
      const char c = alphabet[next() % alphabet.size()];
      switch (next() % 3) {
        case 0:
          s[at] = c;
          break;
        case 1:
          s.insert(at, 1, c);
          break;
        default:
          s.erase(at, 1);
      }
    }
    check(s);
  }
}

TEST_F(ReportFormsTest, LifecycleReports) {
  EXPECT_EQ(platform::ToJson(BuildLifecycleReport(0, 1700000000)),
            R"({"Flag":0,"Msg":"agent首次启动（系统启动300秒内）！","MsgId":200,)"
            R"("Organization":"o\u003c","Pipe":"p","Sn":"SN1","Vendor":"v"})");
  EXPECT_EQ(platform::ToJson(BuildLifecycleReport(3, 1700000000)),
            R"({"Flag":3,"Msg":"agent重启！","MsgId":200,"Organization":"o\u003c","Pipe":"p",)"
            R"("Sn":"SN1","TimeStamp":1700000000,"Vendor":"v"})");
  EXPECT_EQ(platform::ToJson(BuildLifecycleReport(4, 5)),
            R"({"Flag":4,"Msg":"agent连续重启30次，备份还原启动！","MsgId":200,)"
            R"("Organization":"o\u003c","Pipe":"p","Sn":"SN1","TimeStamp":5,"Vendor":"v"})");
}

TEST_F(ReportFormsTest, UpdateReportCarriesOptionalKeysOnlyWhenGiven) {
  const std::set<std::string> base = {"organization", "pipe",   "signal", "sn",     "status",
                                      "tag",          "taskId", "vendor", "version"};
  auto with = [&](std::set<std::string> extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  struct Case {
    std::string record;
    std::set<std::string> keys;
  };
  const std::string req = R"("taskId":"t1","tag":"agent","signal":"upgrade","version":"2")";
  const std::vector<Case> cases = {
      {"{" + std::string(req) + "}", base},
      {"{" + req + R"(,"BusinessId":7.9,"versionId":3,"fanout":"f"})",
       with({"businessId", "versionId", "fanout"})},
      {"{" + req + R"(,"BusinessId":null,"versionId":null,"fanout":null})", base},
  };
  for (const auto& c : cases) {
    auto r = BuildUpdateReport(Json::parse(c.record), 2);
    ASSERT_TRUE(r) << c.record;
    EXPECT_EQ(keysOf(*r), c.keys) << c.record;
  }
  auto full = BuildUpdateReport(Json::parse("{" + req + R"(,"BusinessId":7.9,"fanout":"f"})"), 1);
  EXPECT_EQ(platform::ToJson(*full),
            R"({"businessId":7,"fanout":"f","organization":"o\u003c","pipe":"p",)"
            R"("signal":"upgrade","sn":"SN1","status":1,"tag":"agent","taskId":"t1",)"
            R"("vendor":"v","version":"2"})");
  // A required member missing or not text: no report.
  EXPECT_FALSE(BuildUpdateReport(Json::parse(R"({"taskId":"t","tag":"a","signal":"s"})"), 1));
  EXPECT_FALSE(
      BuildUpdateReport(Json::parse(R"({"taskId":1,"tag":"a","signal":"s","version":"v"})"), 1));
}

TEST(BootDecision, ByUptimeAndRunningContainers) {
  TempDir dir;
  log::Init(dir / "agent.log", "debug");
  struct Case {
    const char* uptime;  // nullptr: no uptime file
    std::vector<std::string> docker;
    bool restore;
  };
  const std::vector<std::string> three = {"/bin/sh", "-c", "echo; echo 3"};
  const std::vector<Case> cases = {
      {"120.50 300.00\n", three, true},  // just booted: restore even with containers
      {"600.00 1.00\n", {"/bin/sh", "-c", "echo 1"}, true},  // header line only
      {"600.00 1.00\n", {"/bin/sh", "-c", "echo 0"}, true},
      {"600.00 1.00\n", three, false},
      {"600.00 1.00\n", {"/bin/sh", "-c", "echo three"}, true},
      {"600.00 1.00\n", {"/bin/sh", "-c", "echo 3; exit 1"}, true},  // a failed command
      {"600.00 1.00\n", {dir / "no-such-program"}, true},
      {nullptr, three, true},  // no uptime: counts as 0
      {"garbage\n", three, true},
  };
  for (const auto& c : cases) {
    UptimeFile = dir / "uptime";
    if (c.uptime) {
      WriteText(UptimeFile, c.uptime);
    } else {
      std::remove(UptimeFile.c_str());
    }
    DockerCountCommand = c.docker;
    EXPECT_EQ(isBootRestoreNeeded(), c.restore) << (c.uptime ? c.uptime : "-") << c.docker.back();
  }
  // A docker command that hangs for 5 s counts as running containers.
  platform::testing::SetClockSpeed(100);
  WriteText(UptimeFile, "600.00 1.00\n");
  DockerCountCommand = {"/bin/sh", "-c", "sleep 60"};
  EXPECT_FALSE(isBootRestoreNeeded());
  platform::testing::SetClockSpeed(1);
  UptimeFile = "/proc/uptime";
  DockerCountCommand = {"/bin/bash", "-c", "docker ps | wc -l"};
  log::testing::Reset();
}

}  // namespace
}  // namespace agent::report
