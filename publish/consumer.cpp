#include "publish/consumer.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/task.hpp"
#include "platform/text.hpp"
#include "publish/business.hpp"
#include "publish/handlers.hpp"
#include "publish/state.hpp"

namespace agent::publish {

using platform::Error;
using platform::Json;

namespace {

void ack(const msgq::Delivery& d) { (void)d.Ack(); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when value is one of the comma-separated accepted values.
bool accepted(std::string_view list, std::string_view value) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const auto item = trim(list.substr(start, end - start));
    if (!item.empty() && platform::EqualFold(item, trim(value))) return true;
    start = end + 1;
  }
  return false;
}

// The box's public address facts; nothing when the file stays unusable.
std::optional<Json> readPublicIpInfo() {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto text = platform::ReadFile(PublicIpInfoFile)) {
      if (auto v = platform::ParseJson(*text); v && v->is_object()) return *v;
    }
    platform::Sleep(20s);
  }
  return std::nullopt;
}

// A staged section: present, not null, an array of objects.
Error stagedSection(const Json& body, const char* name, const Json*& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return Error::Make("");
  if (!it->is_array()) {
    return Error::Make(std::string("json: section ") + name + " is " + it->type_name() +
                       ", not an array");
  }
  for (const auto& item : *it) {
    if (!item.is_object()) {
      return Error::Make(std::string("json: section ") + name + " holds a " + item.type_name());
    }
  }
  out = &*it;
  return {};
}

void arrayForm(msgq::Connection& conn, const msgq::Delivery& d) {
  auto tasks = ParseMqMsgArray(d.Body);
  if (!tasks) {
    log::Error("publish command json parse failed");
    ack(d);
    return;
  }
  log::Info("receive big-json publish msg ", MaskTaskBody(d.Body));
  for (const auto& t : *tasks) recordBusinessRow(t, 1);
  ack(d);
  for (const auto& t : *tasks) {
    if (t.Signal != "publish") DealSingleBusiness(conn, d, d.MessageId, t, false, true);
  }
  for (const auto& t : *tasks) {
    if (t.Signal == "publish") DealSingleBusiness(conn, d, d.MessageId, t, false, true);
  }
}

void stagedForm(msgq::Connection& conn, const msgq::Delivery& d) {
  log::Info("receive big-big-json publish msg ", MaskTaskBody(d.Body));
  auto body = platform::ParseJson(d.Body);
  Error err = body.Err();
  const Json *clean = nullptr, *db = nullptr, *publish = nullptr;
  if (!err && body->is_null()) *body = Json::object();  // no sections at all
  if (!err && !body->is_object()) {
    err = Error::Make("json: cannot unmarshal " + std::string(body->type_name()) + " into object");
  }
  // Every section is checked before any element runs.
  if (!err) err = stagedSection(*body, "clean", clean);
  if (!err) err = stagedSection(*body, "publish", publish);
  if (!err) err = stagedSection(*body, "db", db);
  if (err) {
    log::Error("publish command json parse failed", err.Text());
    ack(d);
    return;
  }
  auto each = [](const Json& section, auto&& fn) {
    for (const auto& item : section) {
      MqMsg m;
      if (DecodeMqMsg(item, m)) continue;  // skipped silently
      fn(m);
    }
  };
  each(*clean, [&](const MqMsg& m) { DealSingleBusiness(conn, d, d.MessageId, m, false, false); });
  each(*db, [&](const MqMsg& m) {
    const bool stops = m.Signal == "stop" || m.Signal == "clean" || m.Signal == "remove";
    recordBusinessRow(m, stops ? 2 : 1);
  });
  ack(d);
  each(*publish,
       [&](const MqMsg& m) { DealSingleBusiness(conn, d, d.MessageId, m, false, false); });
}

void handleDelivery(msgq::Connection& conn, const msgq::Delivery& d) {
  if (d.MessageId.empty()) {
    ack(d);
    return;
  }
  if (!MsgIdMap.Add(d.MessageId)) {
    ack(d);
    return;
  }
  if (d.Body.empty()) {
    log::Error("publish command receive empty msg");
    ack(d);
    return;
  }
  if (d.Body[0] == '[') {
    arrayForm(conn, d);
    return;
  }
  auto task = ParseMqMsg(d.Body);
  if (!task) {
    log::Error("publish command json parse failed", task.Err());
    ack(d);
    return;
  }
  if (task->Tag.empty()) {
    stagedForm(conn, d);
    return;
  }
  if (task->IsCheck != 0 && !isSuitableForMe(*task)) {
    log::Info("not suitable for me , drop it ", MaskTaskBody(d.Body));
    ack(d);
    return;
  }
  if (task->ScriptType == "business") recordBusinessRow(*task, 1);
  DealSingleBusiness(conn, d, d.MessageId, *task, true, true);
}

}  // namespace

void InitRuleMap() {
  RuleMap.clear();
  RuleMap[C_NAT] = "Nat";
  RuleMap[C_LOCATION] = "Location";
  RuleMap[C_OPERATION] = "Operation";
}

void Consumers(msgq::Connection& c, msgq::Connection& pc) {
  InitRuleMap();
  for (;;) {
    auto streams = c.Consume();
    // A stop that closed the connection between the reconnect and here.
    if (!streams && platform::Stopping()) platform::AwaitStop();
    if (!streams) log::Panic("connect success, bug open consume failed, panic");
    for (const auto& [queue, stream] : *streams) {
      if (queue.find("system") != std::string::npos) {
        c.HandleConsumedDeliveries(stream, PublishCommand, pc);
      }
    }
    auto errs = c.Err();
    std::optional<Error> err;
    if (errs) err = errs->Recv();
    if (platform::Stopping()) platform::AwaitStop();
    log::Error("rmq conn failed, err is ", err ? *err : Error::Make("connection closed"));
    (void)c.Reconnect(0);
  }
}

void PublishCommand(msgq::Connection& conn, msgq::DeliveryStream deliveryChan) {
  while (auto in = deliveryChan->Recv()) {
    // Whatever path the delivery takes, it is acknowledged at most once; a
    // handler that aborts still has its delivery acknowledged.
    auto done = std::make_shared<std::atomic<bool>>(false);
    msgq::Delivery d = std::move(*in);
    d.AckFn = [inner = std::move(d.AckFn), done]() -> Error {
      if (done->exchange(true)) return {};
      return inner ? inner() : Error();
    };
    try {
      handleDelivery(conn, d);
    } catch (const platform::PanicError&) {
      ack(d);
    } catch (const std::exception& e) {
      log::Error("publish command handling aborted: ", e.what());
      ack(d);
    }
  }
}

void DealSingleBusiness(msgq::Connection& conn, const msgq::Delivery& delivery,
                        const std::string& msgId, const MqMsg& commMsg, bool isNeedAck,
                        bool isNeedMerge) {
  // The account data stays out; the text only serves the records below.
  const std::string text =
      log::Enabled(log::Level::Info) ? EncodeMqMsgForLog(commMsg) : std::string();
  if (commMsg.ScriptType == "business") {
    log::Info("receive business publish msg ", text);
    AllFree = false;
    struct FreeAgain {
      ~FreeAgain() { AllFree = true; }
    } freeAgain;
    businessHandler(conn, commMsg, isNeedMerge);
  } else if (commMsg.ScriptType == "system") {
    log::Info("receive system publish msg ", text);
    if (!systemPluginHandler(conn, commMsg, delivery, msgId) && isNeedAck) ack(delivery);
    return;
  } else if (commMsg.ScriptType == "command") {
    log::Info("receive command publish msg ", text);
    if (isNeedAck) ack(delivery);
    commandHandler(conn, commMsg);
    return;
  } else {
    log::Info("receive unknown publish msg, drop it ", text);
  }
  if (isNeedAck) ack(delivery);
}

bool isSuitableForMe(const MqMsg& commMsg) {
  std::map<std::string, std::string> wanted;
  {
    auto content = platform::ParseJson(commMsg.CheckContent);
    if (!content || platform::DecodeValue(*content, wanted)) return true;
  }
  auto mine = readPublicIpInfo();
  if (!mine) return true;
  for (const auto& [bit, rule] : RuleMap) {
    if ((commMsg.IsCheck & bit) == 0) continue;
    auto it = mine->find(rule);
    if (it == mine->end() || !it->is_string()) {
      log::Info("suitability rule without a value on this box ", rule);
      return false;
    }
    const std::string value = it->get<std::string>();
    if (value == "null") continue;
    auto list = wanted.find(rule);
    if (list == wanted.end() || trim(list->second).empty()) continue;  // no restriction
    if (!accepted(list->second, value)) {
      log::Info("suitability rule not met ", rule, value, list->second);
      return false;
    }
  }
  return true;
}

void recordBusinessRow(const MqMsg& m, int status) {
  // The row is what a restoration later acts on: a value cut at a NUL would
  // run something other than what was sent.
  if (auto field = NulField(m); !field.empty()) {
    log::Error("task not recorded, its " + field + " holds a NUL character ", m.TaskId);
    return;
  }
  // A plugin is recorded as the system task's ending step records it, so the
  // plugin restoration finds it and the business restoration leaves it alone;
  // any other kind keeps its own type.
  const bool plugin = m.ScriptType == "system";
  std::string name = m.ScriptAddr, url = m.ScriptUrl, sum = m.ScriptSum, binSum = m.ScriptBinSum;
  if (plugin) {
    name =
        m.ImageAddr.starts_with("/") || m.ImageAddr.empty() ? m.ImageAddr : PluginDir + m.ImageAddr;
    url = m.ImageUrl;
    sum = m.ImageSum;
    binSum = m.ScriptSum;
  }
  const std::string type = plugin ? std::string("plugin") : m.ScriptType;
  std::string version;
  (void)db::QueryOne("select version from tag where id = ? and sn = ?", {&version}, {m.Tag, m.Sn});
  const std::int64_t now = platform::UnixSeconds();
  if (!version.empty()) {
    (void)db::Operation(
        "update tag set version = ?,name = ?,param = ?,status = ?,checksum = ?,businessId = ?, "
        "versionId = ?, create_time = ?, reserve_str_1 = ?, reserve_str_2 = ?, reserve_str_3 = ? "
        "where id = ? and sn = ?",
        {m.Version, name, m.DockerParamStr, status, m.ScriptSum, m.BusinessId, m.VersionId, now,
         url, sum, binSum, m.Tag, m.Sn});
  } else {
    (void)db::Operation(
        "insert into tag(id, sn, version,param ,status, name, checksum , type ,businessId, "
        "versionId,create_time, reserve_str_1, reserve_str_2, reserve_str_3) values(?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {m.Tag, m.Sn, m.Version, m.DockerParamStr, status, name, m.ScriptSum, type, m.BusinessId,
         m.VersionId, now, url, sum, binSum});
  }
}

Json TaskReportCommon(const MqMsg& m, const std::string& sn, const std::string& signal,
                      int status) {
  Json r;
  r["taskId"] = m.TaskId;
  r["sn"] = sn;
  r["tag"] = m.Tag;
  r["signal"] = signal;
  r["version"] = m.Version;
  r["businessId"] = m.BusinessId;
  r["versionId"] = m.VersionId;
  r["fanout"] = m.Fanout;
  r["pipe"] = msgq::Pipe;
  r["status"] = status;
  return r;
}

void PublishTaskReport(msgq::Connection& conn, const MqMsg& m, const Json& report,
                       std::string_view keySuffix, bool markReported) {
  std::string body;
  try {
    body = platform::ToJson(report);
  } catch (const std::exception&) {
    body.clear();  // an encoding error yields empty text
  }
  (void)conn.Publish(body, msgq::Sn + std::string(keySuffix));
  if (markReported) {
    (void)db::Operation("update task_record set report_status = 1 where id = ? and version = ?",
                        {m.TaskId, m.Version});
  }
}

}  // namespace agent::publish
