#include "report/startup_reports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "tests/support/harness.hpp"

namespace agent::report {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;

class StartupReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::InitAt(dir_ / "agent.db");
    log::Init(dir_ / "agent.log", "debug");
    msgq::Sn = "SN1", msgq::Vendor = "v", msgq::Organization = "o", msgq::Pipe = "p";
    msgq::Mode = "m", msgq::Deploy.clear();
  }
  void TearDown() override {
    db::testing::Close();
    log::testing::Reset();
    msgq::testing::ResetIdentity();
  }
  // id, type, status, businessId, versionId
  void addTag(const std::string& id, const std::string& type, int status, int businessId,
              int versionId) {
    ASSERT_FALSE(db::Operation(
        "insert into tag(id, sn, version, checksum, type, status, businessId, versionId, "
        "create_time) values(?, 'SN1', '1', 'c', ?, ?, ?, ?, 0)",
        {id, type, status, businessId, versionId}));
  }
  TempDir dir_;
};

TEST_F(StartupReportTest, InitReportCarriesDeployOnlyWhenSet) {
  EXPECT_EQ(
      platform::ToJson(BuildInitReport()),
      R"({"Mode":"m","Organization":"o","Pipe":"p","Sn":"SN1","Vendor":"v","Version":"0.0.42"})");
  msgq::Deploy = "d<1>";
  EXPECT_EQ(
      platform::ToJson(BuildInitReport()),
      R"({"Deploy":"d\u003c1\u003e","Mode":"m","Organization":"o","Pipe":"p","Sn":"SN1","Vendor":"v","Version":"0.0.42"})");
}

TEST_F(StartupReportTest, VersionReportListsRunningBusinessesAndPlugins) {
  EXPECT_EQ(
      platform::ToJson(BuildVersionReport()),
      R"({"Business":null,"Mode":"m","Organization":"o","Pipe":"p","Sn":"SN1","System":null,"Vendor":"v"})");

  addTag("b10", "business", 1, 10, 3);
  addTag("plug", "plugin", 1, 7, 2);
  addTag("b11", "business", 1, 11, 4);
  addTag("stopped", "business", 2, 12, 5);
  addTag("agent", "plugin", 1, 1, 1);
  addTag("net", "network", 1, 13, 6);
  ASSERT_FALSE(
      db::Operation("insert into tag(id, sn, version, checksum, type, status, create_time) "
                    "values('broken', 'SN1', '1', 'c', 'business', 1, 0)"));
  msgq::Deploy = "d";
  EXPECT_EQ(
      platform::ToJson(BuildVersionReport()),
      R"({"Business":[{"BusinessId":10,"VersionId":3},{"BusinessId":11,"VersionId":4}],"Deploy":"d","Mode":"m","Organization":"o","Pipe":"p","Sn":"SN1","System":[{"BusinessId":7,"VersionId":2}],"Vendor":"v"})");
  EXPECT_NE(ReadText(dir_ / "agent.log").find("fail to Query plugin from sql "), std::string::npos);
}

TEST_F(StartupReportTest, IsAlreadyCallPublishCountsRunningBusinessesOnly) {
  const struct {
    const char* id;
    const char* type;
    int status;
    bool want;
  } cases[] = {
      {"x-once", "business", 1, false}, {"network", "business", 1, false},
      {"b", "business", 2, false},      {"p", "plugin", 1, false},
      {"b1", "business", 1, true},
  };
  EXPECT_FALSE(isAlreadyCallPublish());
  for (const auto& c : cases) {
    addTag(c.id, c.type, c.status, 1, 1);
    EXPECT_EQ(isAlreadyCallPublish(), c.want) << c.id;
  }
}

}  // namespace
}  // namespace agent::report
