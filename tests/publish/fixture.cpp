#include "tests/publish/fixture.hpp"

#include <sys/stat.h>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "publish/consumer.hpp"
#include "publish/state.hpp"

namespace agent::publish::testing {

void PublishFixture::SetUp() {
  platform::testing::SetClockSpeed(100000);
  platform::testing::ResetSleptTotal();
  bizDir = tmp / "business/";
  served = tmp / "served";
  logFile = tmp / "agent.log";
  ASSERT_FALSE(platform::MakeDirs(bizDir));
  ASSERT_FALSE(platform::MakeDirs(served));
  db::testing::Close();
  db::InitAt(tmp / "agent.db");
  log::Init(logFile, "debug");
  BusinessDir = bizDir;
  PluginDir = tmp / "plugin/";
  msgq::Sn = "SN-TEST";
  msgq::Pipe = "small";
  msgq::Mode = "x86";
  msgq::RootDir = tmp.path() + "/";
  PublicIpInfoFile = tmp / "publicip_info";
  VlanAccountFile = tmp / "vlans.csv";
  PppoeAccountFile = tmp / "pppoe.csv";
  msgq::PublishLogMasker = MaskTaskBody;
  NetworkTool = "agent-third/network";
  MsgIdMap.Clear();
  AllFree = false;
  InitRuleMap();
  http = std::make_unique<testsupport::HttpServer>(served);
}

void PublishFixture::TearDown() {
  http.reset();
  log::testing::Reset();
  db::testing::Close();
  platform::testing::SetClockSpeed(1);
}

msgq::Connection& PublishFixture::Offline() {
  static auto* c = new msgq::Connection("publish", "agent", {});
  return *c;
}

std::string PublishFixture::Script(const std::string& name, const std::string& body) const {
  const std::string path = bizDir + name;
  testsupport::WriteText(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string PublishFixture::ServeScript(const std::string& zipName, const std::string& name,
                                        const std::string& body) const {
  testsupport::MakeZip(served + "/" + zipName, {{name, body, 0644}});
  return platform::Md5HexFile(served + "/" + zipName).Value();
}

std::string PublishFixture::BodyMd5(const std::string& body) { return platform::Md5Hex(body); }

MqMsg PublishFixture::Task(const std::string& taskId, const std::string& tag,
                           const std::string& signal, const std::string& scriptAddr,
                           const std::string& param) const {
  MqMsg m;
  m.TaskId = taskId;
  m.Sn = "SN-TASK";
  m.Tag = tag;
  m.Signal = signal;
  m.ScriptAddr = scriptAddr;
  m.DockerParamStr = param;
  m.ScriptType = "business";
  m.Version = "1.0";
  m.BusinessId = 7;
  m.VersionId = 9;
  m.Fanout = "fan";
  return m;
}

std::string PublishFixture::Log() const { return testsupport::ReadText(logFile); }

int PublishFixture::LogCount(const std::string& msg) const {
  const std::string log = Log();
  int n = 0;
  for (auto pos = log.find(msg); pos != std::string::npos; pos = log.find(msg, pos + 1)) ++n;
  return n;
}

std::string PublishFixture::Lines(const std::string& file) const {
  return platform::FileExists(file) ? testsupport::ReadText(file) : "";
}

namespace {
std::vector<db::Param> params(const std::vector<std::string>& args) {
  return {args.begin(), args.end()};
}
}  // namespace

long long PublishFixture::Int(const std::string& sql, const std::vector<std::string>& args) const {
  std::int64_t v = -1;
  EXPECT_FALSE(db::QueryOne(sql, {&v}, params(args))) << sql;
  return v;
}

std::string PublishFixture::Text(const std::string& sql,
                                 const std::vector<std::string>& args) const {
  std::string v;
  EXPECT_FALSE(db::QueryOne(sql, {&v}, params(args))) << sql;
  return v;
}

void PublishFixture::BusinessRow(const std::string& id, const std::string& name,
                                 const std::string& param, int status, const std::string& url,
                                 const std::string& sum, const std::string& binSum) const {
  ASSERT_FALSE(db::Operation(
      "insert into tag(id, sn, version, param, status, name, checksum, type, businessId, "
      "versionId, create_time, reserve_str_1, reserve_str_2, reserve_str_3) values(?, 'SN-TASK', "
      "'1.0', ?, ?, ?, ?, 'business', 7, 9, 0, ?, ?, ?)",
      {id, param, status, name, sum, url, sum, binSum}));
}

}  // namespace agent::publish::testing
