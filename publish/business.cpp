#include "publish/business.hpp"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "publish/consumer.hpp"
#include "publish/download.hpp"
#include "publish/restore.hpp"
#include "publish/state.hpp"

namespace agent::publish {

using platform::Error;
using platform::Json;

namespace {

// A decimal signed 32-bit number: an optional sign and digits only.
platform::Result<std::int32_t> parseCount(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  bool any = false;
  for (char c : s) {
    if (c < '0' || c > '9') {
      any = false;
      break;
    }
    any = true;
    v = v * 10 + (c - '0');
    if (v > 2147483648LL) break;
  }
  if (!any) return Error::Make("invalid count \"" + text + "\"");
  if (negative) v = -v;
  if (v < -2147483648LL || v > 2147483647LL) {
    return Error::Make("count \"" + text + "\" out of range");
  }
  return static_cast<std::int32_t>(v);
}

// The "instance_number" of a parameter object as a count.
platform::Result<std::int32_t> countOf(const Json& v) {
  if (!v.is_string()) {
    return Error::Make("instance_number is " + std::string(v.type_name()) + ", not a string");
  }
  return parseCount(v.get<std::string>());
}

// A parameter object written as the peers write it.
std::string encodeParam(Json obj) {
  platform::NumbersToDouble(obj);
  return platform::ToJson(obj);
}

bool stopsBusiness(const std::string& signal) {
  return signal == "stop" || signal == "clean" || signal == "remove";
}

// Starts the script with one argument and waits for the process itself.
struct ScriptOutcome {
  Error startErr;
  Error waitErr;
  int status = 0;
  std::string out;
  std::string err;
};

ScriptOutcome runScript(const std::string& path, const std::string& arg) {
  ScriptOutcome r;
  auto p = platform::Process::Start({path, arg});
  if (!p) {
    r.startErr = p.Err();
    return r;
  }
  log::Info("waiting...");
  auto status = (*p)->Wait();
  r.out = (*p)->Stdout();
  r.err = (*p)->Stderr();
  if (!status) {
    r.waitErr = status.Err();
  } else {
    r.status = *status;
  }
  return r;
}

}  // namespace

int StopRunningCopies(const std::string& path) {
  // The file the path names as /proc shows executables: resolved, absolute.
  std::string resolved;
  if (char* r = ::realpath(path.c_str(), nullptr)) {
    resolved = r;
    std::free(r);
  }
  return platform::SignalMatching(
      [&](const platform::ProcessInfo& p) {
        if (platform::HasArgument(p, path)) return true;
        return !p.exe.empty() && (p.exe == path || p.exe == resolved);
      },
      SIGTERM, platform::kProcCmdline | platform::kProcExe);
}

namespace {

// What the ending step needs from the handler's run.
struct TaskState {
  std::uint32_t exitCode = 0;
  std::string signal;
  std::string recordParam;
  std::string mergeParam;
};

void runBusiness(MqMsg& m, TaskState& st, bool isNeedMerge, bool namesScript) {
  if (auto e = db::Operation(
          "insert into task_record(id, sn, signal, tag, version, status, report_status, "
          "need_report, create_time) values(?, ?, ?, ?, ?, 0, 0, ?, ?)",
          {m.TaskId, m.Sn, m.Signal, m.Tag, m.Version, static_cast<int>(m.NeedReport),
           platform::UnixSeconds()})) {
    log::Panic("fail to save task, err is ", e);
  }
  if (auto field = NulField(m); !field.empty()) {
    log::Panic("business task refused: ", field, " holds a NUL character, task ", m.TaskId);
  }
  if (m.Signal.empty()) return;
  // Without a script name the completed path is the business directory
  // itself: stopping "copies" of it would hit every business.
  if (!namesScript) log::Panic("business task names no script, task ", m.TaskId);
  // Nor may a directory, a FIFO or a device pass for a script: hashing one
  // never ends, stopping its "copies" hits whatever runs below it.
  if (auto e = CheckScriptPath(m.ScriptAddr)) log::Panic("business script refused, err is ", e);

  StopRunningCopies(m.ScriptAddr);

  const bool need = IsNeedDownload(m.ScriptAddr, m.ScriptBinSum);
  log::Info("isNeedDownload:", need);
  if (need) {
    if (auto e = DownloadWithRetry(m.ScriptUrl, m.ScriptSum, BusinessDir)) {
      log::Panic("fail to download script :", e);
    }
    if (auto e = platform::ChmodRegularFile(m.ScriptAddr, 0775)) {
      log::Panic("add exec permission to ", m.ScriptAddr, " failed, err is ", e);
    }
  }
  log::Info("DockerParamStr:", MaskPPPoeInfo(m.DockerParamStr));
  if (isNeedMerge) {
    auto merged = mergeAndRecordDockerParamStr(m);
    st.signal = merged.signal;
    st.mergeParam = merged.merge;
    st.recordParam = merged.record;
  }

  auto run = runScript(m.ScriptAddr, st.mergeParam);
  if (run.startErr) log::Panic(run.startErr.Text());
  if (run.waitErr) {
    log::Error(run.waitErr.Text());
    log::Panic(run.waitErr.Text());
  }
  st.exitCode = static_cast<std::uint32_t>(run.status);
  if (st.exitCode != 0) log::Panic("err output:", run.err, "-", run.out);
}

Json businessReport(const MqMsg& m, const std::string& signal, const std::string& param,
                    std::uint32_t rawStatus, int status) {
  Json r = TaskReportCommon(m, m.Sn, signal, status);
  r["mode"] = msgq::Mode;
  r["dockerParamStr"] = param;
  r["exitCode"] = rawStatus >> 8;
  return r;
}

}  // namespace

void businessHandler(msgq::Connection& conn, MqMsg businessMsg, bool isNeedMerge) {
  const bool namesScript = !businessMsg.ScriptAddr.empty();
  if (!businessMsg.ScriptAddr.starts_with("/")) {
    businessMsg.ScriptAddr = BusinessDir + businessMsg.ScriptAddr;
  }
  // The ending step is armed from here: it runs once, however the run ends.
  const MqMsg registered = businessMsg;
  TaskState st{0, businessMsg.Signal, businessMsg.DockerParamStr, businessMsg.DockerParamStr};
  bool failed = false;
  try {
    runBusiness(businessMsg, st, isNeedMerge, namesScript);
  } catch (const platform::PanicError&) {
    failed = true;  // the record is written already
  } catch (const std::exception& e) {
    log::Error("business task aborted: ", e.what());
    failed = true;
  }
  try {
    // A refused task leaves the business row as it was.
    const bool refused = !NulField(registered).empty();
    endingPublishBusiness(conn, registered, st.exitCode, st.signal, st.recordParam,
                          isNeedMerge && !refused, failed);
  } catch (const platform::PanicError&) {
  } catch (const std::exception& e) {
    log::Error("business ending step aborted: ", e.what());
  }
}

void endingPublishBusiness(msgq::Connection& conn, const MqMsg& m, std::uint32_t exitCode,
                           const std::string& signal, const std::string& recordParam,
                           bool isNeedMerge, bool failed) {
  using namespace std::chrono_literals;
  int status = 1;
  if (failed) {
    status = 2;
    if (exitCode == 0) exitCode = 512;
  }
  (void)db::Operation("update task_record set status = ? where id = ? and version = ?",
                      {status, m.TaskId, m.Version});
  if (m.NeedReport == 1) {
    PublishTaskReport(conn, m, businessReport(m, m.Signal, m.DockerParamStr, exitCode, status),
                      kBusinessReportKey);
  }
  log::Info("exitCode", exitCode >> 8);
  if (status == 1) {
    log::Info("business success!!");
    if (m.Tag == "network" && m.Signal == "publish") {
      if (IsNetworkSupportSleep()) {
        log::Info(
            "After network ,waiting 0 minutes to restart business...[network support to sleep]");
      } else if (msgq::Pipe == "big") {
        log::Info("After network ,waiting 15 minutes to restart business...");
        platform::Sleep(900s);
      } else {
        log::Info("After network ,waiting 0 minutes to restart business...");
      }
      CheckSql2RestartAllBusiness(conn);
    }
  } else {
    log::Error("business failed!!");
  }
  if (m.Tag == "network" &&
      (m.Signal == "addDial" || m.Signal == "modDial" || m.Signal == "delDial")) {
    return;
  }
  const int s = stopsBusiness(signal) ? 2 : 1;
  if (isNeedMerge) {
    (void)db::Operation(
        "update tag set param = ?, status = ?, create_time = ? where id = ? and sn = ?",
        {recordParam, s, platform::UnixSeconds(), m.Tag, m.Sn});
  }
  if (recordParam == m.DockerParamStr) return;

  log::Info("republish recordParam");
  auto run = runScript(m.ScriptAddr, recordParam);
  if (run.startErr) {
    log::Error(run.startErr.Text());
    return;
  }
  std::uint32_t raw = static_cast<std::uint32_t>(run.status);
  if (run.waitErr) {
    log::Error(run.waitErr.Text());
    // The outcome is unknown: report it as a failure, never as a success.
    raw = 512;
  } else if (raw != 0) {
    log::Error("err output:", run.err, "-", run.out);
  } else {
    log::Info("republish recordParam success");
  }
  if (m.NeedReport == 1) {
    PublishTaskReport(conn, m, businessReport(m, signal, recordParam, raw, raw != 0 ? 2 : 1),
                      kBusinessReportKey, false);
  }
}

MergeResult mergeAndRecordDockerParamStr(const MqMsg& m) {
  MergeResult r{m.Signal, m.DockerParamStr, m.DockerParamStr};
  auto parsed = platform::ParseJson(m.DockerParamStr);
  if (!parsed) {
    log::Info("", parsed.Err());
    return r;
  }
  Json obj = std::move(*parsed);
  if (obj.is_null()) obj = Json::object();
  if (!obj.is_object()) {
    log::Info(
        "", Error::Make("json: cannot unmarshal " + std::string(obj.type_name()) + " into object"));
    return r;
  }
  auto it = obj.find("instance_number");
  if (it == obj.end() || it->is_null()) {
    log::Info("instance_number is nil");
    return r;
  }
  auto n = countOf(*it);
  if (!n) {
    log::Info("", n.Err());
    return r;
  }
  if (*n == 0) {
    log::Info("instance_number is 0");
    return r;
  }
  auto [exists, recorded] = isSqlRecord(m.Tag);
  if (!exists) {
    log::Info("isExist:", false);
    return r;
  }
  auto o = parseCount(recorded);
  if (!o) {
    log::Info("", o.Err());
    return r;
  }
  if (*o == 0) {
    log::Info("oldNumber is 0");
    return r;
  }
  if (*n >= *o) {
    log::Info("newNumber greater equal than oldNumber");
    return r;
  }
  const std::int64_t d = static_cast<std::int64_t>(*o) - *n;
  if (m.Signal == "publish") {
    obj["signal"] = "clean";
    obj["instance_number"] = std::to_string(d);
    r.merge = encodeParam(obj);
    obj["signal"] = "publish";
    obj["instance_number"] = std::to_string(*n);
    r.record = encodeParam(obj);
  } else if (m.Signal == "clean") {
    obj["signal"] = "publish";
    obj["instance_number"] = std::to_string(d);
    r.record = encodeParam(obj);
    r.signal = "publish";
  }
  log::Info("mergeParam:", MaskPPPoeInfo(r.merge));
  log::Info("recordParam:", MaskPPPoeInfo(r.record));
  return r;
}

std::pair<bool, std::string> isSqlRecord(const std::string& tag) {
  std::string param;
  bool taken = false;
  (void)db::QueryRows("select param from tag where status = 1 and type = 'business' and id = ?",
                      {tag}, [&](const db::Row& row) {
                        if (taken) return;
                        taken = true;
                        if (row.Read(0, &param)) param.clear();
                      });
  if (param.empty()) return {false, ""};
  auto parsed = platform::ParseJson(param);
  if (!parsed || !parsed->is_object()) return {false, ""};
  auto it = parsed->find("instance_number");
  if (it == parsed->end() || !it->is_string()) return {false, ""};
  return {true, it->get<std::string>()};
}

}  // namespace agent::publish
