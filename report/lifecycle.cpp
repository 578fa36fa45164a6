#include "report/lifecycle.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/task.hpp"
#include "publish/state.hpp"
#include "report/state.hpp"

namespace agent::report {
namespace {

using platform::Error;
using platform::Json;

// A text member, or nothing when it is missing or of another type.
std::optional<std::string> textMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void publishOnTask(msgq::Connection& conn, const Json& report, const std::string& key) {
  platform::Go("report-publish",
               [&conn, body = platform::ToJson(report), key] { (void)conn.Publish(body, key); });
}

// Records the agent's new version in its tag row; false when a member it
// needs is not text, which ends the handling.
bool recordAgentVersion(const Json& in, const std::string& tag, const std::string& version) {
  std::string name;
  (void)db::QueryOne("select name from tag where id = ? and sn = ?", {&name}, {tag, msgq::Sn});
  Error err;
  if (!name.empty()) {
    auto imageAddr = textMember(in, "imageAddr");
    auto param = textMember(in, "dockerParamStr");
    auto imageSum = textMember(in, "imageSum");
    if (!imageAddr || !param || !imageSum) {
      log::Error("agent update record: imageAddr, dockerParamStr and imageSum must be text");
      return false;
    }
    err = db::Operation(
        "update tag set version = ?,name = ?,param = ?,status = ?,checksum = ? where id = ? and "
        "sn = ?",
        {version, *imageAddr, *param, 1, *imageSum, tag, msgq::Sn});
  } else {
    auto imageSum = textMember(in, "imageSum");
    if (!imageSum) {
      log::Error("agent update record: imageSum must be text");
      return false;
    }
    err = db::Operation(
        "insert into tag(id, sn, version , name, checksum,status, create_time) values(?, ?, ?, ?, "
        "?, ?, ?)",
        {tag, msgq::Sn, version, std::string("agent"), *imageSum, 1, platform::UnixSeconds()});
  }
  if (err) log::Error(err.Text());
  return true;
}

void updateOutcome(msgq::Connection& conn, const Json& report, int status,
                   const std::string& taskId, const std::string& version) {
  if (auto err = db::Operation("update task_record set status = ? where id = ? and version = ?",
                               {status, taskId, version}))
    log::Error(err.Text());
  publishOnTask(conn, report, "agent.report.agentUpdate");
  if (auto err =
          db::Operation("update task_record set report_status = 1 where id = ? and version = ?",
                        {taskId, version}))
    log::Error(err.Text());
}

}  // namespace

double getOsRunTime() {
  auto text = platform::ReadFile(UptimeFile);
  if (!text) return 0;
  const std::string first = text->substr(0, text->find_first_of(" \t\n"));
  if (first.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(first.c_str(), &end);
  if (end != first.c_str() + first.size() || !std::isfinite(v)) return 0;
  return v;
}

Json BuildLifecycleReport(int flag, std::int64_t now) {
  Json r = Json::object();
  r["Flag"] = flag;
  switch (flag) {
    case 0:
      r["Msg"] = "agent首次启动（系统启动300秒内）！";
      break;
    case 3:
      r["Msg"] = "agent重启！";
      break;
    case 4:
      r["Msg"] = "agent连续重启30次，备份还原启动！";
      break;
    default:
      break;
  }
  r["MsgId"] = 200;
  r["Organization"] = msgq::Organization;
  r["Pipe"] = msgq::Pipe;
  r["Sn"] = msgq::Sn;
  if (flag != 0) r["TimeStamp"] = now;
  r["Vendor"] = msgq::Vendor;
  return r;
}

platform::Result<Json> BuildUpdateReport(const Json& in, int status) {
  Json r = Json::object();
  for (const char* key : {"taskId", "tag", "signal", "version"}) {
    auto v = textMember(in, key);
    if (!v) return Error::Make(std::string("agent update record: ") + key + " must be text");
    r[key] = *v;
  }
  // Optional members: absent or null leaves the key out.
  for (const auto& [from, to] :
       {std::pair{"BusinessId", "businessId"}, {"versionId", "versionId"}}) {
    auto it = in.find(from);
    if (it == in.end() || it->is_null()) continue;
    if (!it->is_number() || !std::isfinite(it->get<double>()) ||
        std::fabs(it->get<double>()) > 9.0e15) {
      log::Error("agent update record: a number was expected for ", std::string(from));
      continue;
    }
    r[to] = static_cast<std::int64_t>(std::trunc(it->get<double>()));
  }
  if (auto it = in.find("fanout"); it != in.end() && !it->is_null()) {
    if (it->is_string()) {
      r["fanout"] = it->get<std::string>();
    } else {
      log::Error("agent update record: a text was expected for fanout");
    }
  }
  r["organization"] = msgq::Organization;
  r["pipe"] = msgq::Pipe;
  r["sn"] = msgq::Sn;
  r["status"] = status;
  r["vendor"] = msgq::Vendor;
  return r;
}

void agentHandle(msgq::Connection& conn, const std::string& msg, int msgType) {
  auto parsed = platform::ParseJson(msg);
  // The daemon sends null before its record exists: nothing to tell.
  if (parsed && parsed->is_null()) return;
  if (!parsed || !parsed->is_object()) {
    log::Error(" agenthandle failed, msg type is ", msgType);
    publish::AllFree = true;
    return;
  }
  const Json& in = *parsed;
  const auto agent = textMember(in, "Agent");
  if (!agent) return;

  Json update;
  if (*agent == "1" || *agent == "2") {
    auto built = BuildUpdateReport(in, *agent == "1" ? 1 : 2);
    if (!built) {
      log::Error(built.Err().Text());
      return;
    }
    update = std::move(*built);
  }
  const std::int64_t now = platform::UnixSeconds();
  if (*agent == "0") {
    log::Error("agent start !!");
    publishOnTask(conn, BuildLifecycleReport(0, now), "agent.report.error");
  } else if (*agent == "3") {
    log::Error("agent restart !!");
    publishOnTask(conn, BuildLifecycleReport(3, now), "agent.report.error");
  } else if (*agent == "4") {
    log::Error("agent recover !!");
    publishOnTask(conn, BuildLifecycleReport(4, now), "agent.report.error");
  } else if (*agent == "1") {
    log::Error("agent update success !!");
    const std::string version = update["version"].get<std::string>();
    if (!recordAgentVersion(in, update["tag"].get<std::string>(), version)) return;
    updateOutcome(conn, update, 1, update["taskId"].get<std::string>(), version);
  } else if (*agent == "2") {
    log::Error("agent update failed !!");
    updateOutcome(conn, update, 2, update["taskId"].get<std::string>(),
                  update["version"].get<std::string>());
  }
}

}  // namespace agent::report
