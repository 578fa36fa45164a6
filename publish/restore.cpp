#include "publish/restore.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "publish/consumer.hpp"
#include "publish/download.hpp"
#include "publish/state.hpp"
#include "publish/task_message.hpp"

namespace agent::publish {

using platform::Json;

namespace {

struct BusinessRow {
  std::string id, name, param, checksum, version;
  std::int64_t status = 0, businessId = 0, versionId = 0;
  std::string url, sum, binSum;
  // The script as the deployment ran it: a relative name lies below the
  // business directory. The stored name stays as it is.
  std::string Script() const { return name.starts_with("/") ? name : BusinessDir + name; }
};

// The script with its parameter as the only argument, or none when empty.
// Only a regular file is started.
platform::Result<std::unique_ptr<platform::Process>> startScript(const BusinessRow& row,
                                                                 const std::string& param) {
  if (auto e = CheckScriptPath(row.Script())) return e;
  if (auto e = platform::CheckRegularFile(row.Script())) return e;
  std::vector<std::string> argv{row.Script()};
  if (!param.empty()) argv.push_back(param);
  return platform::Process::Start(argv);
}

enum class Fetch { NotNeeded, Done, Failed };

// Downloads when the row carries its artifact and the file on disk is
// missing or stale.
Fetch fetchIfNeeded(const BusinessRow& row) {
  if (row.url.empty() || row.sum.empty() || row.binSum.empty()) return Fetch::NotNeeded;
  // A name that is no script is refused by the start, not fetched for ever.
  if (CheckScriptPath(row.Script())) return Fetch::NotNeeded;
  if (!IsNeedDownload(row.Script(), row.binSum)) return Fetch::NotNeeded;
  return RestoreDownload(row.id, row.url, row.sum, BusinessDir, row.Script()) ? Fetch::Done
                                                                              : Fetch::Failed;
}

void publishRestoreReport(msgq::Connection& conn, const BusinessRow& row, const std::string& param,
                          bool ok, int exitCode) {
  Json r;
  r["taskId"] = platform::UuidV4().substr(0, 32);
  r["sn"] = msgq::Sn;
  r["tag"] = row.id;
  r["signal"] = ok ? "reboot_success" : "reboot_failed";
  r["version"] = row.version;
  r["businessId"] = row.businessId;
  r["versionId"] = row.versionId;
  // The account data embedded for the network script stays on the box: the
  // body is logged whole when the publish fails.
  r["dockerParamStr"] = MaskPPPoeInfo(param);
  r["pipe"] = msgq::Pipe;
  r["status"] = ok ? 1 : 2;
  r["exitCode"] = ok ? 0 : exitCode;
  std::string body = platform::ToJson(r);
  std::string key = msgq::Sn + std::string(kBusinessReportKey);
  platform::Go("restoreReport", [&conn, body = std::move(body), key = std::move(key)] {
    (void)conn.Publish(body, key);
  });
}

}  // namespace

void CheckSql2RestartAllNetworkAndBusiness(msgq::Connection& conn) {
  if (!CheckSql2RestartAllNetwork(conn) && msgq::Mode != "arm") {
    AllFree = true;
    return;
  }
  log::Info("After network to restart business...[network support to sleep]");
  CheckSql2RestartAllBusiness(conn);
  AllFree = true;
}

bool CheckSql2RestartAllNetwork(msgq::Connection& conn) {
  using namespace std::chrono_literals;
  log::Info("CheckSql2RestartAllNetwork");
  BusinessRow row;
  if (auto e = db::QueryOne(
          "select id,name,param,checksum,version,ifnull(businessId,0) , ifnull(versionId,0), "
          "ifnull(reserve_str_1, ''), ifnull(reserve_str_2, ''), ifnull(reserve_str_3, '') from "
          "tag where type = 'business' and status = 1 and id = 'network'",
          {&row.id, &row.name, &row.param, &row.checksum, &row.version, &row.businessId,
           &row.versionId, &row.url, &row.sum, &row.binSum})) {
    log::Error("fail to start network from sql ", e);
    return false;
  }
  const std::string param = setPPPoeInfo(row.param);
  int runs = 0;
  bool downloaded = false;
  for (;;) {
    // Until one download has worked, a failed one is simply tried again.
    const Fetch f = fetchIfNeeded(row);
    if (f == Fetch::Failed && !downloaded) continue;
    if (f == Fetch::Done) downloaded = true;
    auto p = startScript(row, param);
    if (!p) {
      log::Error("run network failed, business is ", row.Script(), ", err is ", p.Err());
      return false;
    }
    log::Info("waiting...");
    auto status = (*p)->Wait();
    if (!status) {
      log::Error("", status.Err());
      return false;
    }
    log::Info("exitCode", platform::ExitCodeOf(*status));
    if (*status == 0) {
      log::Info("success start from sql ", row.id, row.Script(), MaskPPPoeInfo(param),
                row.checksum);
      return true;
    }
    ++runs;
    if (runs > 3) {
      log::Error("CheckSql2RestartAllNetwork failed , already reTry times: ", runs);
      publishRestoreReport(conn, row, param, false, platform::ExitCodeOf(*status));
      return false;
    }
    const std::string err = (*p)->Stderr();
    log::Error(err, "-", (*p)->Stdout(), "reTry times: ", runs);
    platform::Sleep(30s);
  }
}

void CheckSql2RestartAllBusiness(msgq::Connection& conn) {
  log::Info("CheckSql2RestartAllBusiness");
  std::vector<BusinessRow> rows;
  std::vector<platform::Error> readErrors;
  // Rows are collected first: the query holds the database while it runs.
  if (auto e = db::QueryRows(
          "select id,name,param,checksum,version,status,ifnull(businessId,0),ifnull(versionId,0), "
          "ifnull(reserve_str_1, ''), ifnull(reserve_str_2, ''), ifnull(reserve_str_3, '') from "
          "tag where type = 'business' and status = 1 and name <> 'agent' and id <> 'network'",
          {}, [&](const db::Row& r) {
            BusinessRow row;
            if (auto err = r.ReadAll({&row.id, &row.name, &row.param, &row.checksum, &row.version,
                                      &row.status, &row.businessId, &row.versionId, &row.url,
                                      &row.sum, &row.binSum})) {
              log::Error("fail to start business from sql ", err);
              return;
            }
            rows.push_back(std::move(row));
          })) {
    log::Error("fail to querySql ", e);
    return;
  }
  for (const auto& row : rows) {
    if (row.id.find("once") != std::string::npos) continue;
    if (fetchIfNeeded(row) == Fetch::Failed) continue;
    auto p = startScript(row, row.param);
    if (!p) {
      log::Error("run business failed, business is ", row.Script(), ", err is ", p.Err());
      continue;
    }
    log::Info("waiting...", row.id, row.Script(), MaskPPPoeInfo(row.param), row.checksum);
    auto status = (*p)->Wait();
    if (!status) {
      log::Error("", status.Err());
      continue;
    }
    log::Info("exitCode", platform::ExitCodeOf(*status));
    if (*status != 0) {
      const std::string err = (*p)->Stderr();
      log::Error(err, "-", (*p)->Stdout());
      log::Info("fail to start from sql ", row.id);
      publishRestoreReport(conn, row, row.param, false, platform::ExitCodeOf(*status));
    } else {
      log::Info("success to start from sql ", row.id);
      publishRestoreReport(conn, row, row.param, true, 0);
    }
  }
}

bool IsNetworkSupportSleep() {
  platform::SpawnOptions quiet;
  quiet.out = platform::Stream::Null;
  quiet.err = platform::Stream::Null;
  auto r = platform::Run({msgq::RootDir + NetworkTool, R"({"signal":"version"})"}, quiet);
  return r && r->status == 0;
}

std::string setPPPoeInfo(const std::string& dockerParamStr) {
  auto parsed = platform::ParseJson(dockerParamStr);
  if (!parsed || !parsed->is_object()) return dockerParamStr;
  Json obj = std::move(*parsed);
  auto mode = obj.find("network_mode");
  auto info = obj.find("pppoe_info");
  if (mode == obj.end() || mode->is_null() || info == obj.end() || info->is_null()) {
    return dockerParamStr;
  }
  if (!mode->is_string()) return dockerParamStr;
  std::string file;
  if (*mode == "3") {
    file = VlanAccountFile;
  } else if (*mode == "4") {
    file = PppoeAccountFile;
  } else {
    return dockerParamStr;
  }
  auto content = platform::ReadFile(file);
  if (!content || content->empty()) return dockerParamStr;
  obj["pppoe_info"] = platform::Base64Encode(*content);
  platform::NumbersToDouble(obj);
  return platform::ToJson(obj);
}

}  // namespace agent::publish
