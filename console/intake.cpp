#include "console/intake.hpp"

#include <chrono>
#include <iostream>
#include <vector>

#include "console/log.hpp"
#include "msgq/task_message.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace agent::console {

using namespace std::chrono_literals;
using platform::Json;

namespace {

constexpr const char* kProbeType = "agent.console.probe";
const std::string kAgent(msgq::kTaskExchange);

// A serial number stays one word of a routing key and one line of a page.
bool goodSn(const std::string& sn) {
  if (sn.empty() || sn.size() > 128) return false;
  for (const unsigned char ch : sn) {
    if (ch <= ' ' || ch == '*' || ch == '#' || ch == 0x7f) return false;
  }
  return true;
}

std::string text(const Json& o, const char* key, const char* lower = nullptr) {
  for (const char* k : {key, lower}) {
    if (k == nullptr) continue;
    auto it = o.find(k);
    if (it != o.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool endsWith(const std::string& s, std::string_view tail, std::string& head) {
  if (s.size() <= tail.size() || !s.ends_with(tail)) return false;
  head = s.substr(0, s.size() - tail.size());
  return true;
}

// The routing keys the boxes publish on, and agentctl's note of what it sent.
std::vector<std::pair<std::string, std::string>> bindings() {
  return {{kAgent, "agent.report.#"},
          {kAgent, "agent.request.#"},
          {kAgent, "*" + std::string(msgq::kVersionReportKey)},
          {kAgent, "*" + std::string(msgq::kCommandReportKey)},
          {kAgent, "*" + std::string(msgq::kBusinessReportKey)},
          {kAgent, "*" + std::string(msgq::kSystemReportKey)},
          {kAgent, std::string(msgq::kSentTaskKey)}};
}

}  // namespace

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Stored:
      return "stored";
    case Verdict::NotJson:
      return "not_json";
    case Verdict::UnknownKey:
      return "unknown_key";
    case Verdict::Huge:
      return "huge";
    case Verdict::Malformed:
      return "malformed";
    case Verdict::Probe:
      return "probe";
  }
  return "?";
}

Verdict Classify(const std::string& key, const std::string& body, std::int64_t now, Item& item) {
  item = Item{};
  item.at = now;
  if (body.size() > kMaxReportBytes) return Verdict::Huge;
  if (key == msgq::kHeartKey) {
    // A heartbeat's body is the bare serial.
    item.kind = Item::Kind::Heart;
    item.type = "heartbeat";
    item.sn = body;
    return goodSn(item.sn) ? Verdict::Stored : Verdict::Malformed;
  }
  std::string head, kind;
  enum class Form { Identity, Version, Result, Event, Sent, None } form = Form::None;
  if (key == msgq::kInitReportKey) {
    form = Form::Identity;
    item.type = "init";
  } else if (endsWith(key, msgq::kVersionReportKey, head)) {
    form = Form::Version;
    item.type = "version";
  } else if (endsWith(key, msgq::kCommandReportKey, head)) {
    form = Form::Result;
    item.type = "command";
  } else if (endsWith(key, msgq::kBusinessReportKey, head)) {
    form = Form::Result;
    item.type = "business";
  } else if (endsWith(key, msgq::kSystemReportKey, head)) {
    form = Form::Result;
    item.type = "system";
  } else if (key == msgq::kAgentUpdateReportKey) {
    form = Form::Result;
    item.type = "agentUpdate";
  } else if (key == msgq::kSentTaskKey) {
    form = Form::Sent;
    item.type = "sent";
  } else if (key.starts_with("agent.report.") && key.size() > 13) {
    form = Form::Event;
    item.type = key.substr(13);  // error (lifecycle), askForPlugin, regedt, devinfo...
  } else if (key.starts_with("agent.request.") && key.size() > 14) {
    form = Form::Event;
    item.type = "request." + key.substr(14);
  }
  if (form == Form::None) return Verdict::UnknownKey;
  auto parsed = platform::ParseJson(body);
  if (!parsed || !parsed->is_object()) return Verdict::NotJson;
  const Json& o = *parsed;
  if (form == Form::Sent) {
    auto s = msgq::DecodeSentTask(body);
    if (!s || !goodSn(s->taskId)) return Verdict::Malformed;
    item.kind = Item::Kind::Sent;
    item.sent = std::move(*s);
    return Verdict::Stored;
  }
  item.sn = text(o, "Sn", "sn");
  if (form == Form::Result && !head.empty()) {
    // A result's key names its box; a group task's result has no serial of
    // its own in the body.
    if (!item.sn.empty() && item.sn != head) return Verdict::Malformed;
    item.sn = head;
  }
  if (!goodSn(item.sn)) return Verdict::Malformed;
  // A report under another box's key is not believed.
  if (!head.empty() && head != item.sn) return Verdict::Malformed;
  item.body = body;
  item.routingKey = key;
  switch (form) {
    case Form::Identity:
    case Form::Version: {
      item.kind = Item::Kind::Identity;
      Box& b = item.box;
      b.vendor = text(o, "Vendor");
      b.organization = text(o, "Organization");
      b.pipe = text(o, "Pipe");
      b.mode = text(o, "Mode");
      b.deploy = text(o, "Deploy");
      b.version = text(o, "Version");
      if (form == Form::Version) {
        item.hasLists = true;
        for (const auto& [name, out] :
             {std::pair{"Business", &b.businesses}, {"System", &b.plugins}}) {
          auto it = o.find(name);
          *out = it != o.end() && it->is_array() ? platform::ToJson(*it) : "[]";
        }
      }
      return Verdict::Stored;
    }
    case Form::Result:
      item.kind = Item::Kind::Result;
      item.taskId = text(o, "taskId");
      if (!goodSn(item.taskId)) return Verdict::Malformed;
      if (auto st = o.find("status"); st == o.end() || !st->is_number()) return Verdict::Malformed;
      return Verdict::Stored;
    default:
      item.kind = Item::Kind::Event;
      return Verdict::Stored;
  }
}

Intake::Intake(Store& store, msgq::DialSettings broker, IntakeOptions o)
    : store_(store), broker_(std::move(broker)), o_(std::move(o)) {}

std::map<std::string, std::int64_t> Intake::Ingested() const {
  std::lock_guard lk(mu_);
  return ingested_;
}

std::map<std::string, std::int64_t> Intake::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void Intake::noteDropped(Verdict v, const std::string& key) {
  std::lock_guard lk(mu_);
  ++dropped_[VerdictName(v)];
  ++droppedSinceLog_;
  // One line now and then, whatever a broken box sends.
  const std::int64_t now = platform::UnixSeconds();
  if (now - lastDropLog_ >= 60) {
    Log(fmt::format("dropped {} bad report(s) in the last minute; the latest: {} under \"{}\"",
                    droppedSinceLog_, VerdictName(v), key.substr(0, 200)));
    droppedSinceLog_ = 0;
    lastDropLog_ = now;
  }
}

void Intake::Run(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const platform::Error e = session(stop);
    connected_ = false;
    if (stop.load()) break;
    Log("intake: " + e.Text() + "; again in 2s");
    for (int i = 0; i < 20 && !stop.load(); ++i) platform::Sleep(100ms);
  }
}

platform::Error Intake::session(const std::atomic<bool>& stop) {
  msgq::DialSettings d = broker_;
  d.name = "agent-console";
  d.timeoutSeconds = 10;
  auto opened = msgq::Client::Open(d);
  if (!opened) return opened.Err();
  msgq::Client& c = **opened;
  if (auto e = c.DeclareExchange(kAgent, "topic")) return e;
  if (auto e = c.DeclareDurableQueue(o_.queue, o_.maxLength, o_.maxBytes)) return e;
  for (const auto& [x, k] : bindings()) {
    if (auto e = c.Bind(o_.queue, x, k)) return e;
  }
  // The heartbeat exchange belongs to the broker's setup; without it the
  // console still hears every report.
  if (!heartMissing_) {
    if (c.Bind(o_.queue, std::string(msgq::kHeartExchange), std::string(msgq::kHeartKey))) {
      Log("no exchange \"" + std::string(msgq::kHeartExchange) + "\": heartbeats are not heard");
      heartMissing_ = true;
      return session(stop);  // the failed bind closed the channel
    }
  }
  if (auto e = c.Qos(o_.prefetch)) return e;
  if (auto e = c.Consume(o_.queue)) return e;
  connected_ = true;
  Log("intake: consuming " + o_.queue);

  std::vector<Item> batch;
  batch.reserve(o_.batch);
  std::map<std::string, std::int64_t> types;
  std::uint64_t lastTag = 0;
  auto lastProbe = std::chrono::steady_clock::now() - 10s;
  auto flush = [&]() -> platform::Error {
    if (lastTag == 0) return {};
    if (!batch.empty()) {
      if (auto e = store_.Apply(batch)) return e.WithContext("store");
    }
    if (auto e = c.Ack(lastTag, true)) return e;
    {
      std::lock_guard lk(mu_);
      for (const auto& [t, n] : types) ingested_[t] += n;
    }
    total_ += static_cast<std::int64_t>(batch.size());
    batch.clear();
    types.clear();
    lastTag = 0;
    return {};
  };
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastProbe >= 5s) {
      // A note to ourselves through the queue: how long it waits is the lag.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      if (auto e = c.Publish("", o_.queue, std::to_string(ms), kProbeType)) return e;
      lastProbe = now;
    }
    auto m = c.Next(lastTag == 0 ? 250ms : 20ms);
    if (!m) return m.Err();
    if (!*m) {
      if (auto e = flush()) return e;
      continue;
    }
    const msgq::ClientMessage& msg = **m;
    lastTag = msg.deliveryTag;
    if (msg.type == kProbeType && msg.exchange.empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      lagMs_ = std::max<std::int64_t>(0, ms - std::atoll(msg.body.c_str()));
    } else {
      Item item;
      const Verdict v = Classify(msg.routingKey, msg.body, platform::UnixSeconds(), item);
      if (v == Verdict::Stored) {
        ++types[item.type];
        batch.push_back(std::move(item));
      } else {
        noteDropped(v, msg.routingKey);
      }
    }
    if (batch.size() >= o_.batch) {
      if (auto e = flush()) return e;
    }
    if (prune_.exchange(false)) {
      if (auto e = flush()) return e;
      auto removed = store_.Prune(platform::UnixSeconds());
      if (!removed) {
        Log("retention: " + removed.Err().Text());
      } else if (*removed > 0) {
        Log(fmt::format("retention: removed {} old rows", *removed));
      }
    }
  }
  if (auto e = flush()) return e;
  return c.Close();
}

}  // namespace agent::console
