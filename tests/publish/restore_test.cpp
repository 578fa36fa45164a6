#include "publish/restore.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "publish/state.hpp"
#include "tests/publish/fixture.hpp"

namespace agent::publish {
namespace {

using namespace std::chrono_literals;
using testing::PublishFixture;
using testsupport::HttpServer;

class RestoreTest : public PublishFixture {
 protected:
  // A script that logs its name and arguments to runs.txt and exits with code.
  std::string Runner(const std::string& name, int code = 0) {
    return Script(name, "echo \"" + name + " $#:$1\" >> " + tmp / "runs.txt" + "\nexit " +
                            std::to_string(code));
  }
  std::string Runs() { return Lines(tmp / "runs.txt"); }
};

TEST_F(RestoreTest, NetworkComesUpThenEveryOtherBusiness) {
  testsupport::WriteText(PppoeAccountFile, "user,secret-password\n");
  BusinessRow("network", Runner("net.sh"), R"({"network_mode":"4","pppoe_info":""})", 1);
  BusinessRow("web", Runner("web.sh"), "{}", 1);
  BusinessRow("job-once", Runner("once.sh"), "{}", 1);
  BusinessRow("stopped", Runner("stopped.sh"), "{}", 2);
  BusinessRow("bare", Runner("bare.sh"), "", 1);
  CheckSql2RestartAllNetworkAndBusiness(Offline());
  const std::string embedded = platform::Base64Encode("user,secret-password\n");
  EXPECT_EQ(Runs(), "net.sh 1:{\"network_mode\":\"4\",\"pppoe_info\":\"" + embedded +
                        "\"}\nweb.sh 1:{}\nbare.sh 0:\n");
  EXPECT_TRUE(AllFree.load());
  EXPECT_EQ(LogCount("success start from sql "), 1);
  EXPECT_EQ(LogCount("success to start from sql "), 2);
  // The account data never reaches the log.
  EXPECT_EQ(LogCount(embedded), 0);
  EXPECT_EQ(LogCount(R"(pppoe_info\":\"******\")"), 1);
}

TEST_F(RestoreTest, FailingNetworkRunsFourTimesAndGatesTheBusinessesOnTheMode) {
  BusinessRow("network", Runner("net.sh", 1), "{}", 1);
  BusinessRow("web", Runner("web.sh"), "{}", 1);
  for (const std::string mode : {"x86", "arm"}) {
    std::remove((tmp / "runs.txt").c_str());
    msgq::Mode = mode;
    AllFree = false;
    platform::testing::ResetSleptTotal();
    CheckSql2RestartAllNetworkAndBusiness(Offline());
    const std::string nets = std::string(4, 'x');
    EXPECT_EQ(Runs(), std::string("net.sh 1:{}\nnet.sh 1:{}\nnet.sh 1:{}\nnet.sh 1:{}\n") +
                          (mode == "arm" ? "web.sh 1:{}\n" : ""))
        << mode;
    EXPECT_GE(platform::SleptTotal(), 90s);  // 30 s after each of the first three runs
    EXPECT_LT(platform::SleptTotal(), 120s);
    EXPECT_TRUE(AllFree.load());
  }
  EXPECT_EQ(LogCount("CheckSql2RestartAllNetwork failed , already reTry times: [4]"), 2);
}

// The account file embedded for the network script stays out of the log,
// also where the "reboot_failed" report's failed publish logs its body.
TEST_F(RestoreTest, FailedNetworkReportKeepsTheAccountDataOutOfTheLog) {
  testsupport::WriteText(PppoeAccountFile, "user,secret-password\n");
  const std::string embedded = platform::Base64Encode("user,secret-password\n");
  BusinessRow("network", Runner("net.sh", 1), R"({"network_mode":"4","pppoe_info":""})", 1);
  EXPECT_FALSE(CheckSql2RestartAllNetwork(Offline()));
  EXPECT_NE(Runs().find(embedded), std::string::npos);  // the script got it
  // The report goes out from a task of its own.
  for (int i = 0; i < 600 && LogCount("publishConnect create failed") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(LogCount("publishConnect create failed"), 1);
  EXPECT_EQ(LogCount(embedded), 0);
  EXPECT_GE(LogCount("reboot_failed"), 1);
}

TEST_F(RestoreTest, WithoutANetworkRowOnlyArmBoxesRestoreBusinesses) {
  BusinessRow("web", Runner("web.sh"), "{}", 1);
  CheckSql2RestartAllNetworkAndBusiness(Offline());
  EXPECT_EQ(Runs(), "");
  EXPECT_TRUE(AllFree.load());
  EXPECT_EQ(LogCount("run network failed, business is "), 1);
  msgq::Mode = "arm";
  CheckSql2RestartAllNetworkAndBusiness(Offline());
  EXPECT_EQ(Runs(), "web.sh 1:{}\n");
}

TEST_F(RestoreTest, ScriptsAreFetchedOnlyWhenTheRowCarriesTheArtifactAndTheFileDiffers) {
  const std::string fresh = "#!/bin/sh\necho fetched >> " + tmp / "runs.txt" + "\n";
  const std::string sum = ServeScript("f.zip", "fetched.sh", fresh);
  const std::string url = http->Url("f.zip");
  const std::string same = Runner("same.sh");
  std::string upper = BodyMd5(testsupport::ReadText(same));
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  BusinessRow("a-nosum", Runner("nosum.sh"), "", 1, url, sum, "");  // no file digest
  BusinessRow("b-same", same, "", 1, url, sum, upper);              // matches, other case
  BusinessRow("c-fetch", bizDir + "fetched.sh", "", 1, url, sum, BodyMd5(fresh));
  CheckSql2RestartAllBusiness(Offline());
  EXPECT_EQ(Runs(), "nosum.sh 0:\nsame.sh 0:\nfetched\n");
  EXPECT_EQ(http->Requests(), 1);
}

// A relative name runs below the business directory, as the deployment ran
// it; the row keeps it as stored. A name that is no regular file is refused
// like a script that cannot be started: hashing a FIFO or a device never
// ended, and neither did the restoration.
TEST_F(RestoreTest, RelativeNamesRunBelowTheBusinessDirAndOddNamesAreRefused) {
  Runner("rel.sh");
  Runner("zz.sh");
  ASSERT_FALSE(platform::MakeDirs(bizDir + "sub"));
  ASSERT_EQ(::mkfifo((bizDir + "fifo").c_str(), 0644), 0);
  const std::string url = http->Url("none.zip"), sum = std::string(32, 'a');
  BusinessRow("a-rel", "rel.sh", "{}", 1);
  BusinessRow("b-fifo", bizDir + "fifo", "{}", 1, url, sum, sum);
  BusinessRow("c-device", "/dev/zero", "{}", 1, url, sum, sum);
  BusinessRow("d-dir", "sub", "{}", 1, url, sum, sum);
  BusinessRow("e-slash", "sub/", "{}", 1);
  BusinessRow("f-last", "zz.sh", "", 1);
  CheckSql2RestartAllBusiness(Offline());
  EXPECT_EQ(Runs(), "rel.sh 1:{}\nzz.sh 0:\n");
  EXPECT_EQ(LogCount("run business failed, business is "), 4);
  EXPECT_EQ(http->Requests(), 0);
  EXPECT_EQ(Text("select name from tag where id = 'a-rel'"), "rel.sh");

  BusinessRow("network", bizDir + "fifo", "{}", 1, url, sum, sum);
  EXPECT_FALSE(CheckSql2RestartAllNetwork(Offline()));
  EXPECT_EQ(LogCount("run network failed, business is "), 1);
}

TEST_F(RestoreTest, BusinessWhoseDownloadFailsIsSkipped) {
  ServeScript("f.zip", "gone.sh", "#!/bin/sh\n");
  BusinessRow("a", bizDir + "gone.sh", "", 1, http->Url("f.zip"), std::string(32, '1'), "x");
  BusinessRow("b", Runner("b.sh", 3), "{}", 1);
  Script("c.sh", "kill -9 $$");
  BusinessRow("c", bizDir + "c.sh", "{}", 1);
  CheckSql2RestartAllBusiness(Offline());
  EXPECT_EQ(Runs(), "b.sh 1:{}\n");
  EXPECT_EQ(http->Requests(), 12);
  EXPECT_EQ(LogCount("fail to start from sql "), 2);
}

TEST_F(RestoreTest, NetworkDownloadIsRetriedUntilItWorks) {
  const std::string body = "#!/bin/sh\necho net >> " + tmp / "runs.txt" + "\n";
  const std::string sum = ServeScript("n.zip", "net.sh", body);
  http->SetFault(HttpServer::Fault::Error500, 14);
  BusinessRow("network", bizDir + "net.sh", "{}", 1, http->Url("n.zip"), sum, BodyMd5(body));
  EXPECT_TRUE(CheckSql2RestartAllNetwork(Offline()));
  EXPECT_EQ(http->Requests(), 15);
  EXPECT_EQ(LogCount("fail to download script :"), 1);
  EXPECT_EQ(Runs(), "net\n");
}

TEST_F(RestoreTest, SetPPPoeInfoEmbedsTheAccountFileOfTheMode) {
  testsupport::WriteText(PppoeAccountFile, "pppoe-account");
  testsupport::WriteText(VlanAccountFile, "vlan\xff\x01");
  const std::string p64 = platform::Base64Encode("pppoe-account");
  const std::string v64 = platform::Base64Encode("vlan\xff\x01");
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"network_mode":"4","pppoe_info":"","x":1.0,"h":"<"})",
       R"({"h":"\u003c","network_mode":"4","pppoe_info":")" + p64 + R"(","x":1})"},
      {R"({"network_mode":"3","pppoe_info":"old"})",
       R"({"network_mode":"3","pppoe_info":")" + v64 + R"("})"},
      {R"({"network_mode":"2","pppoe_info":""})", ""},
      {R"({"network_mode":4,"pppoe_info":""})", ""},
      {R"({"network_mode":"4","pppoe_info":null})", ""},
      {R"({"network_mode":"4"})", ""},
      {R"({"pppoe_info":""})", ""},
      {"not json", ""},
      {"[1]", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setPPPoeInfo(c.in), c.out.empty() ? c.in : c.out) << c.in;
  }
  testsupport::WriteText(PppoeAccountFile, "");
  EXPECT_EQ(setPPPoeInfo(cases[0].in), cases[0].in);
  std::remove(PppoeAccountFile.c_str());
  EXPECT_EQ(setPPPoeInfo(cases[0].in), cases[0].in);
}

TEST_F(RestoreTest, NetworkToolAnswersWhetherItSleeps) {
  EXPECT_FALSE(IsNetworkSupportSleep());  // missing
  ASSERT_FALSE(platform::MakeDirs(tmp / "agent-third"));
  const std::string tool = tmp / "agent-third/network";
  for (int code : {0, 1}) {
    testsupport::WriteText(tool, "#!/bin/sh\nprintf '%s' \"$1\" > " + tmp / "tool-arg" + "\nexit " +
                                     std::to_string(code) + "\n");
    ::chmod(tool.c_str(), 0755);
    EXPECT_EQ(IsNetworkSupportSleep(), code == 0);
    EXPECT_EQ(testsupport::ReadText(tmp / "tool-arg"), R"({"signal":"version"})");
  }
}

}  // namespace
}  // namespace agent::publish
