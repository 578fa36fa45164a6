// System tasks: install, upgrade, start and stop of plugins, and the hand-off
// of an agent update to the daemon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "msgq/local_message.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "publish/consumer.hpp"
#include "publish/download.hpp"
#include "publish/handlers.hpp"
#include "publish/state.hpp"
#include "publish/supervise.hpp"

namespace agent::publish {

namespace {

using namespace std::chrono_literals;
using platform::Json;

constexpr int kAgentUpdateMsg = 255;
constexpr int kAllFreeChecks = 30;  // the wait ends after 31 one-minute sleeps

constexpr std::string_view kInsertTask =
    "insert into task_record(id, sn, signal, tag, version, status, report_status, need_report, "
    "create_time) values(?, ?, ?, ?, ?, 0, 0, ?, ?)";

void insertTaskRecord(const MqMsg& m, std::int64_t lt) {
  if (auto e = db::Operation(kInsertTask, {m.TaskId, m.Sn, m.Signal, m.Tag, m.Version,
                                           static_cast<int>(m.NeedReport), lt})) {
    log::Error("fail to save task, err is ", e);
  }
}

// A relative plugin path that climbs above the plugin directory: installing
// it would rename, replace and run files elsewhere on the box.
bool leavesDir(std::string_view rel) {
  int depth = 0;
  while (!rel.empty()) {
    auto slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return false;
}

// Longest tag a plugin task may carry: every tag travels to the daemon in one
// local message with the whole plugin table.
constexpr std::size_t kMaxTagBytes = 255;

// Only a regular file that can be read is worth keeping as a backup. The
// open does not block, so a FIFO at the path cannot hold the task queue.
bool readableRegularFile(const std::string& path) { return !!platform::OpenRegularFile(path); }

// Why the task must not run at all; empty when it may.
std::string refusal(const MqMsg& m, bool leaves) {
  if (auto field = NulField(m); !field.empty()) return field + " holds a NUL character";
  if (m.Tag.size() > kMaxTagBytes) return "tag longer than 255 bytes";
  if (leaves) return "plugin path leaves the plugin directory: " + m.ImageAddr;
  // Something other than a file at the plugin path (a FIFO, a directory, a
  // device) is neither backed up nor replaced, and the running plugin stays.
  struct stat st {};
  if (m.Signal == "publish" && ::stat(m.ImageAddr.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return "plugin path is not a regular file: " + m.ImageAddr;
  }
  return "";
}

// Ends every running copy of the plugin: the recorded process and any other
// process that runs the plugin's file or a file under its tag.
void stopPlugin(const MqMsg& m) {
  {
    std::lock_guard lk(Mutex);
    auto it = PluginCmdMap.find(m.Tag);
    if (it != PluginCmdMap.end() && it->second.Pid != 0) {
      log::Info("kill", m.Tag, "-", it->second.Pid);
    }
    if (auto e = killAllLocked(m.Tag, m.ImageAddr)) log::Error(e.Text() + ": ");
    PluginCmdMap.erase(m.Tag);
    mirrorPluginTableLocked();
  }
  platform::Sleep(3s);
}

// Starts the plugin file and supervises it; returns the process id.
platform::Result<pid_t> startPlugin(const std::string& tag, const std::string& addr,
                                    const std::string& param) {
  auto p = startPluginProcess(addr, param);
  if (!p) return p.Err();
  const pid_t pid = (*p)->Pid();
  superviseStarted(tag, std::move(*p), addr, param);
  return pid;
}

void runPluginTask(const MqMsg& m, std::int64_t lt, const std::string& refused) {
  insertTaskRecord(m, lt);
  if (!refused.empty()) log::Panic("system task refused: ", refused, ", task ", m.TaskId);
  const std::string& file = m.ImageAddr;
  if (m.Signal == "stop" || m.Signal == "publish") stopPlugin(m);
  if (m.Signal == "start") {
    // A "start" for a plugin that runs replaces the running copy, so that
    // one copy of each plugin runs and the table knows it.
    bool recorded = false;
    {
      std::lock_guard lk(Mutex);
      recorded = PluginCmdMap.count(m.Tag) != 0;
      if (!recorded) (void)killAllLocked(m.Tag, m.ImageAddr);
    }
    if (recorded) stopPlugin(m);
  }
  if (m.Signal == "publish") {
    if (readableRegularFile(file)) (void)platform::RenameFile(file, file + ".bak");
    if (auto e = DownloadWithRetry(m.ImageUrl, m.ImageSum, PluginDir)) {
      log::Panic("down load file failed ,err is ", e);
    }
    if (auto e = platform::Chmod(file, 0775)) {
      log::Panic("add exec permission to ", file, " failed, err is ", e);
    }
    auto pid = startPlugin(m.Tag, file, m.DockerParamStr);
    if (!pid) log::Panic("run plugin failed, plugin is ", m.Tag, ", err is ", pid.Err());
    log::Info("publish", m.Tag, "-", *pid);
  } else if (m.Signal == "start") {
    auto pid = startPlugin(m.Tag, file, m.DockerParamStr);
    if (!pid) log::Panic("run plugin failed, plugin is ", m.Tag, ", err is ", pid.Err());
  }
}

// Puts the previous version back after a failed upgrade, when the backup is
// the file the plugin's row describes.
void recoverBackup(const MqMsg& m) {
  const std::string& file = m.ImageAddr;
  const std::string bak = file + ".bak";
  if (!platform::FileExists(bak) || m.Signal != "publish") return;
  std::string version, oldParam, oldChecksum;
  std::int64_t status = 0, createTime = 0;
  (void)db::QueryOne(
      "select version,param,status,create_time,checksum from tag where sn =? and id = ? and "
      "status = 1",
      {&version, &oldParam, &status, &createTime, &oldChecksum}, {m.Sn, m.Tag});
  auto sum = Md5SumFile(bak);
  if (!sum) {
    log::Error("Md5SumFile failed", bak);
    return;
  }
  if (*sum != oldChecksum) {
    log::Error("checksum failed expected ", oldChecksum, " but got ", *sum);
    return;
  }
  if (!readableRegularFile(bak)) return;
  if (auto e = platform::RenameFile(bak, file)) {
    log::Error("recovery plugin failed, plugin is ", m.Tag, ", err is ", e);
    return;
  }
  auto pid = startPlugin(m.Tag, file, oldParam);
  if (!pid) log::Error("recovery plugin failed, plugin is ", m.Tag, ", err is ", pid.Err());
}

void endingPublishSystem(msgq::Connection& conn, const MqMsg& m, bool failed, bool refused) {
  const int status = failed ? 2 : 1;
  (void)db::Operation("update task_record set status = ? where id = ? and version = ?",
                      {status, m.TaskId, m.Version});
  if (m.NeedReport == 1) {
    Json r = TaskReportCommon(m, m.Sn, m.Signal, status);
    r["mode"] = msgq::Mode;
    r["dockerParamStr"] = m.DockerParamStr;
    PublishTaskReport(conn, m, r, kSystemReportKey);
  }
  if (failed) {
    if (!refused) recoverBackup(m);
    return;
  }
  // A row is there when the query finds one, whatever its version: an empty
  // version must not add a second row for the same plugin.
  std::int64_t rows = 0;
  (void)db::QueryOne("select count(*) from tag where id = ? and sn = ?", {&rows}, {m.Tag, m.Sn});
  if (rows > 0) {
    if (m.Signal == "publish") (void)platform::RemoveFile(m.ImageAddr + ".bak");
    const int rowState = m.Signal == "stop" ? 2 : 1;
    (void)db::Operation(
        "update tag set version = ?,name = ?,param = ?,checksum = ?,status = ?, businessId = ?, "
        "versionId = ?, reserve_str_1 = ?, reserve_str_2 = ?, reserve_str_3 = ? where id = ? and "
        "sn = ?",
        {m.Version, m.ImageAddr, m.DockerParamStr, m.ScriptSum, rowState, m.BusinessId, m.VersionId,
         m.ImageUrl, m.ImageSum, m.ScriptSum, m.Tag, m.Sn});
  } else {
    (void)db::Operation(
        "insert into tag(id, sn, version,param ,checksum,status, name, type, businessId, "
        "versionId,create_time,reserve_str_1, reserve_str_2,reserve_str_3) values(?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {m.Tag, m.Sn, m.Version, m.DockerParamStr, m.ScriptSum, 1, m.ImageAddr,
         std::string("plugin"), m.BusinessId, m.VersionId, platform::UnixSeconds(), m.ImageUrl,
         m.ImageSum, m.ScriptSum});
  }
  // This task is the latest decision about the plugin: rows left by tasks of
  // another serial number no longer ask for it to run.
  (void)db::Operation(
      "update tag set status = 2 where id = ? and sn <> ? and type = 'plugin' and status = 1",
      {m.Tag, m.Sn});
}

bool pluginTask(msgq::Connection& conn, MqMsg m, std::int64_t lt) {
  if (m.ImageAddr.empty()) {
    log::Error("system task without imageAddr, dropped ", m.TaskId);
    return false;
  }
  bool leaves = false;
  if (!m.ImageAddr.starts_with("/")) {
    leaves = leavesDir(m.ImageAddr);
    m.ImageAddr = PluginDir + m.ImageAddr;
  }
  const std::string refused = refusal(m, leaves);
  // The restoration of this plugin waits, or is waited for. A refused task
  // touches no plugin (and its tag may be anything).
  std::unique_lock<std::mutex> plugin;
  if (refused.empty()) plugin = LockPlugin(m.Tag);
  // The ending step is armed from here: it runs once, however the task ends.
  bool failed = false;
  try {
    runPluginTask(m, lt, refused);
  } catch (const platform::PanicError&) {
    failed = true;
  } catch (const std::exception& e) {
    log::Error("system task aborted: ", e.what());
    failed = true;
  }
  endingPublishSystem(conn, m, failed, !refused.empty());
  return false;
}

bool updateAgent(msgq::Connection& conn, const MqMsg& m, const msgq::Delivery& delivery,
                 const std::string& msgId, std::int64_t lt) {
  if (m.Version.find("force") == std::string::npos) {
    for (int i = 0;; ++i) {
      if (AllFree) break;
      if (i > kAllFreeChecks) {
        log::Info("updateAgent failed timeout");
        Json r = Json::object();
        r["taskId"] = m.TaskId;
        r["sn"] = m.Sn;
        r["tag"] = m.Tag;
        r["signal"] = m.Signal;
        r["version"] = m.Version;
        r["status"] = 2;
        r["businessId"] = m.BusinessId;
        r["versionId"] = m.VersionId;
        r["fanout"] = m.Fanout;
        r["pipe"] = msgq::Pipe;
        (void)conn.Publish(platform::ToJson(r), msgq::Sn + std::string(kSystemReportKey));
        insertTaskRecord(m, lt);
        AllFree = true;
        return false;
      }
      log::Info("checkSql2Restart does not finish, wait 1 Minute... times:", i);
      platform::Sleep(60s);
    }
  }
  insertTaskRecord(m, lt);
  log::Info("agent:recv updateAgent");
  if (auto e = delivery.Ack()) log::Error("updateAgent ack error:", e);
  if (auto e = platform::WriteFile(msgq::WorkDir + "/messageid", msgId, 0666)) {
    log::Info("updateAgent write messageid failed:", e);
  } else {
    log::Info("updateAgent write messageid :", msgId);
  }
  (void)msgq::MsgSnd(msgq::DaemonSocketPath, kAgentUpdateMsg, EncodeMqMsg(m));
  platform::Sleep(3s);
  return true;
}

}  // namespace

bool systemPluginHandler(msgq::Connection& conn, const MqMsg& systemMsg,
                         const msgq::Delivery& delivery, const std::string& msgId) {
  const std::int64_t lt = platform::UnixSeconds();
  try {
    if (systemMsg.Tag == "agent") return updateAgent(conn, systemMsg, delivery, msgId, lt);
    return pluginTask(conn, systemMsg, lt);
  } catch (const std::exception& e) {
    log::Error("system task aborted: ", e.what());
    return false;
  }
}

}  // namespace agent::publish
