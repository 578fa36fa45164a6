// Command tasks: plugin parameter changes, two file writes, and one-off
// scripts whose output goes back in the result report.
#include <cstdint>
#include <exception>
#include <string>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "publish/consumer.hpp"
#include "publish/download.hpp"
#include "publish/handlers.hpp"
#include "publish/state.hpp"
#include "publish/supervise.hpp"

namespace agent::publish {

namespace {

using platform::Json;

// Each captured stream keeps at most this much of its start: a script that
// writes without end must not exhaust the worker's memory.
constexpr std::size_t kOutputCap = 1 << 20;
constexpr std::string_view kCutNote = "\n[output cut at 1048576 bytes]";

struct CommandState {
  std::uint32_t exitCode = 0;
  std::string result;
};

std::string captured(const std::string& text, bool cut) {
  return cut ? text + std::string(kCutNote) : text;
}

void globalConfig(const MqMsg& m) {
  auto parsed = platform::ParseJson(m.DockerParamStr);
  if (!parsed) log::Panic("Unmarshal failed :", parsed.Err());
  if (!parsed->is_object()) {
    log::Panic("Unmarshal failed :",
               platform::Error::Make("json: cannot unmarshal " + std::string(parsed->type_name()) +
                                     " into object"));
  }
  // Every value becomes a plugin's argument: one cut at a NUL character
  // refuses the whole change before anything is written.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it->is_string() && it->get<std::string>().find('\0') != std::string::npos) {
      log::Panic("plugin parameter holds a NUL character, refused ", it.key());
    }
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string id = it.key();
    std::string stored;
    if (db::QueryOne("select param from tag where id = ? and sn = ?", {&stored}, {id, msgq::Sn})) {
      stored.clear();
    }
    if (stored.empty()) {
      log::Error("fail to save plugin_param, no record:", id);
      continue;
    }
    if (!it->is_string()) {
      log::Panic("json: cannot unmarshal " + std::string(it->type_name()) + " into string ", id);
    }
    const std::string param = it->get<std::string>();
    if (platform::EqualFold(param, stored)) continue;
    (void)db::Operation("update tag set param = ? where id = ? and sn = ?", {param, id, msgq::Sn});
    restartPlugin(id);
  }
}

void runScriptCommand(const MqMsg& m, CommandState& st) {
  if (m.Signal.find("publish") != std::string::npos) {
    if (auto e = DownloadWithRetry(m.ScriptUrl, m.ScriptSum, BusinessDir)) {
      log::Panic("fail to download script :", e);
    }
    if (auto e = platform::Chmod(m.ScriptAddr, 0775)) {
      log::Panic("add exec permission to ", m.ScriptAddr, " failed, err is ", e);
    }
  }
  if (m.Signal.empty()) return;
  log::Info("", m.DockerParamStr);
  platform::SpawnOptions opts;
  opts.captureLimit = kOutputCap;
  auto p = platform::Process::Start({m.ScriptAddr, m.DockerParamStr}, opts);
  if (!p) log::Panic(p.Err().Text() + ":");
  log::Info("waiting...");
  auto status = (*p)->Wait();
  if (!status) {
    log::Error("", status.Err());
    log::Panic(status.Err().Text());
  }
  const std::string out = captured((*p)->Stdout(), (*p)->StdoutCut());
  const std::string err = captured((*p)->Stderr(), (*p)->StderrCut());
  st.exitCode = static_cast<std::uint32_t>(*status);
  if (st.exitCode != 0) {
    st.result = err + "-" + out;
    log::Panic(err, "-", out);
  }
  st.result = out;
  log::Info("command get result:", st.result);
}

void runCommand(const MqMsg& m, CommandState& st, bool namesScript) {
  if (auto e = db::Operation(
          "insert into task_record(id, sn, signal, tag, version, status, report_status, "
          "need_report, create_time) values(?, ?, ?, ?, ?, 0, 0, ?, ?)",
          {m.TaskId, msgq::Sn, m.Signal, m.Tag, m.Version, static_cast<int>(m.NeedReport),
           platform::UnixSeconds()})) {
    log::Panic("fail to save task, err is ", e);
  }
  // The parameter of these two is file content, not an argument.
  const bool paramIsData = m.Signal == "writeConfig" || m.Signal == "downloadIP";
  if (auto field = NulField(m, !paramIsData); !field.empty()) {
    log::Panic("command task refused: ", field, " holds a NUL character, task ", m.TaskId);
  }
  if (m.Signal == "globalConfig") {
    globalConfig(m);
    return;
  }
  if (m.Signal == "downloadIP") {
    if (platform::WriteFile(msgq::RootDir + "/downloadIP", m.DockerParamStr, 0666)) {
      log::Panic("fail to write downloadIP", m.DockerParamStr);
    }
    log::Info("success to write downloadIP");
    return;
  }
  // Without a script name the completed path is the business directory
  // itself: nothing to write, download or run there.
  if (!namesScript) log::Panic("command task names no script, task ", m.TaskId);
  if (m.Signal == "writeConfig") {
    if (platform::WriteFile(m.ScriptAddr, m.DockerParamStr, 0666)) {
      log::Panic("fail to writeConfig ", m.DockerParamStr);
    }
    log::Info("success to writeConfig");
    return;
  }
  runScriptCommand(m, st);
}

void endingPublishCommand(msgq::Connection& conn, const MqMsg& m, std::uint32_t exitCode,
                          const std::string& result, bool failed) {
  int status = 1;
  if (failed) {
    status = 2;
    if (exitCode == 0) exitCode = 512;
  }
  (void)db::Operation("update task_record set status = ? where id = ? and version = ?",
                      {status, m.TaskId, m.Version});
  if (m.NeedReport == 1) {
    Json r = TaskReportCommon(m, msgq::Sn, m.Signal, status);
    r["mode"] = msgq::Mode;
    r["dockerParamStr"] = m.DockerParamStr;
    r["exitCode"] = exitCode >> 8;
    r["result"] = result;
    PublishTaskReport(conn, m, r, kCommandReportKey);
  }
  log::Info("exitCode", exitCode >> 8);
  if (status == 1) {
    log::Info("command success!!");
  } else {
    log::Error("command failed!!");
  }
}

}  // namespace

void commandHandler(msgq::Connection& conn, const MqMsg& commandMsg) {
  MqMsg m = commandMsg;
  const bool namesScript = !m.ScriptAddr.empty();
  if (!m.ScriptAddr.starts_with("/")) m.ScriptAddr = BusinessDir + m.ScriptAddr;
  // The ending step is armed from here: it runs once, however the run ends.
  CommandState st;
  bool failed = false;
  try {
    runCommand(m, st, namesScript);
  } catch (const platform::PanicError& e) {
    failed = true;
    // A task that failed before a script gave output says why in its report:
    // on a full disk the log may not have taken the reason either.
    if (st.result.empty()) st.result = e.what();
  } catch (const std::exception& e) {
    log::Error("command task aborted: ", e.what());
    failed = true;
    if (st.result.empty()) st.result = e.what();
  }
  try {
    endingPublishCommand(conn, m, st.exitCode, st.result, failed);
  } catch (const std::exception& e) {
    log::Error("command ending step aborted: ", e.what());
  }
}

}  // namespace agent::publish
