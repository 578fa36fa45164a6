#include "report/startup_reports.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/task.hpp"
#include "report/state.hpp"

namespace agent::report {
namespace {

using platform::Json;

void identityMembers(Json& obj) {
  if (!msgq::Deploy.empty()) obj["Deploy"] = msgq::Deploy;
  obj["Mode"] = msgq::Mode;
  obj["Organization"] = msgq::Organization;
  obj["Pipe"] = msgq::Pipe;
  obj["Sn"] = msgq::Sn;
  obj["Vendor"] = msgq::Vendor;
}

Json listOrNull(std::vector<Json> items) {
  if (items.empty()) return nullptr;
  return Json(std::move(items));
}

}  // namespace

Json BuildInitReport() {
  Json obj = Json::object();
  identityMembers(obj);
  obj["Version"] = kAgentVersion;
  return obj;
}

Json BuildVersionReport() {
  Json obj = Json::object();
  identityMembers(obj);
  std::vector<Json> business;
  std::vector<Json> system;
  const auto err = db::QueryRows(
      "select businessId,versionId,type from tag where (type = 'plugin' or type='business') and "
      "status = 1 and id <> 'agent'",
      {}, [&](const db::Row& row) {
        std::int64_t businessId = 0;
        std::int64_t versionId = 0;
        std::string type;
        if (auto e = row.ReadAll({&businessId, &versionId, &type})) {
          log::Error("fail to Query plugin from sql ", e);
          return;
        }
        Json vr = Json::object();
        vr["BusinessId"] = businessId;
        vr["VersionId"] = versionId;
        if (type == "business") {
          business.push_back(std::move(vr));
        } else if (type == "plugin") {
          system.push_back(std::move(vr));
        }
      });
  if (err) {
    log::Error("fail to querySql ", err);
    business.clear();
    system.clear();
  }
  obj["Business"] = listOrNull(std::move(business));
  obj["System"] = listOrNull(std::move(system));
  return obj;
}

void InitReport(msgq::Connection& conn) {
  const std::string json = platform::ToJson(BuildInitReport());
  log::Info("#####InitReport:", json);
  (void)conn.Publish(json, "agent.report.init");
}

void VersionReport(msgq::Connection& conn) {
  const std::string json = platform::ToJson(BuildVersionReport());
  log::Info("####VersionReport:", json);
  (void)conn.Publish(json, msgq::Sn + ".agent.runningVersion.report");
}

void initCheckReportHandle(const std::string& msg, int msgType, msgq::Connection& conn) {
  AutoCheck[msgType] = msg;
  for (const auto& [type, body] : AutoCheck) {
    if (body == "null") return;
  }
  Json request = Json::object();
  for (const auto& [type, body] : AutoCheck) {
    auto parsed = platform::ParseJson(body);
    if (!parsed || !parsed->is_object()) {
      log::Error(" initCheckReportHandle failed, msg type is ", msgType);
      continue;
    }
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      Json value = it.value();
      platform::NumbersToDouble(value);
      request[it.key()] = std::move(value);
    }
  }
  request["Sn"] = msgq::Sn;
  request["Pipe"] = msgq::Pipe;
  request["Mode"] = msgq::Mode;
  request["Vendor"] = msgq::Vendor;
  request["Organization"] = msgq::Organization;
  request["Deploy"] = msgq::Deploy;
  std::string json = platform::ToJson(request);
  log::Info("report for publish business, content is ", json);
  platform::Go("business-request", [json = std::move(json), &conn] {
    using namespace std::chrono_literals;
    int retry = 0;
    while (conn.Publish(json, "agent.request.business")) {
      ++retry;
      log::Error("report for publish business error,reTry times: ", retry);
      platform::Sleep(30s);
    }
    log::Info("report for publish business success");
  });
}

bool isAlreadyCallPublish() {
  std::int64_t count = 0;
  if (db::QueryOne("select count(1) from tag where type = 'business' and id not like '%-once' and "
                   "id <> 'network' and status = 1",
                   {&count}))
    return false;
  return count >= 1;
}

}  // namespace agent::report
