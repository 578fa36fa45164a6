#include "report/startup_reports.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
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

// The business request waiting to go out. Each request holds every check
// result so far, so a newer one replaces an older one that has not gone out,
// and one task publishes the latest, retrying every 30 s: a broker that is
// away at boot costs one waiting publisher, not one per check result.
struct PendingRequest {
  std::mutex mu;
  std::string json;
  std::uint64_t seq = 0;   // of the latest request
  std::uint64_t sent = 0;  // of the latest request published
  bool running = false;    // the publishing task is there
};
PendingRequest pending;

void publishBusinessRequests(msgq::Connection* conn) {
  using namespace std::chrono_literals;
  int retry = 0;
  for (;;) {
    std::string json;
    std::uint64_t seq = 0;
    {
      std::lock_guard lk(pending.mu);
      if (pending.sent == pending.seq) {
        pending.running = false;
        return;
      }
      json = pending.json;
      seq = pending.seq;
    }
    if (conn->Publish(json, "agent.request.business")) {
      ++retry;
      log::Error("report for publish business error,reTry times: ", retry);
      platform::Sleep(30s);
      continue;
    }
    log::Info("report for publish business success");
    retry = 0;
    std::lock_guard lk(pending.mu);
    pending.sent = seq;
  }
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
  msgq::SetIdentityMembers(request, true);
  std::string json = platform::ToJson(request);
  log::Info("report for publish business, content is ", json);
  std::lock_guard lk(pending.mu);
  pending.json = std::move(json);
  ++pending.seq;
  if (pending.running) return;
  pending.running = true;
  platform::Go("business-request", [c = &conn] { publishBusinessRequests(c); });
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
