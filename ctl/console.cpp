#include "ctl/console.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <ctime>
#include <iostream>

#include "ctl/tasks.hpp"
#include "msgq/connection.hpp"
#include "msgq/sent_task.hpp"
#include "msgq/tally.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace agent::ctl {

using platform::Json;

namespace {

const char* kindOf(const msgq::MqMsg& task) {
  if (task.Tag == "agent" && task.ScriptType == "system") return "update";
  if (task.Tag == kCtlTag) return "exec";
  return "send";
}

void fail(const std::string& text) { std::cerr << "agentctl: " << text << "\n"; }

// GET path from the console, as JSON.
platform::Result<Json> get(const std::string& url, const std::string& token,
                           const std::string& path) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return platform::Error::Make("--console must be an http:// or https:// URL");
  }
  httplib::Client c(base);
  c.set_connection_timeout(5);
  c.set_read_timeout(30);
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  auto r = c.Get(path, h);
  if (!r) return platform::Error::Make("cannot reach the console at " + base);
  if (r->status != 200) {
    return platform::Error::Make(fmt::format("the console answered {} to {}", r->status, path));
  }
  return platform::ParseJson(r->body);
}

platform::Result<std::string> tokenOf(const std::string& file) {
  if (file.empty()) return std::string();
  auto t = platform::ReadFile(file);
  if (!t) return t.Err();
  return t->substr(0, t->find('\n'));
}

std::int64_t unixOf(const std::string& rfc3339) {
  std::tm tm{};
  if (rfc3339.empty() || ::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) {
    return 0;
  }
  return ::timegm(&tm);
}

std::string textOf(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

platform::Error TellConsole(msgq::Client& c, const msgq::MqMsg& task, const Targets& t,
                            const std::vector<std::string>& expected, std::int64_t expectCount,
                            const std::vector<std::string>& notSent, std::int64_t sentAtMs) {
  msgq::SentTask s;
  s.taskId = task.TaskId;
  s.kind = kindOf(task);
  s.task = msgq::MaskTaskBody(TaskBodyFor(task, ""));
  s.sns = t.sns;
  s.group = t.group;
  s.expected = expected;
  s.expectCount = expectCount;
  s.notSent = notSent;
  s.sentAt = sentAtMs / 1000;
  return c.Publish(std::string(msgq::kTaskExchange), std::string(msgq::kSentTaskKey),
                   msgq::EncodeSentTask(s));
}

int ConsoleFleet(const std::string& url, const std::string& tokenFile, bool json,
                 const std::string& saveFile) {
  auto token = tokenOf(tokenFile);
  if (!token) {
    fail("--token-file: " + token.Err().Text());
    return kExitUsage;
  }
  const std::int64_t now = platform::UnixSeconds();
  std::string serials;
  std::int64_t shown = 0, online = 0;
  if (!json) {
    std::cout << fmt::format("{:<30}  {:<8}  {:>10}  {}\n", "SERIAL", "VERSION", "HEARD", "GROUPS");
  }
  for (std::int64_t offset = 0;; offset += 1000) {
    auto page = get(url, *token, fmt::format("/api/boxes?limit=1000&offset={}", offset));
    if (!page) {
      fail(page.Err().Text());
      return kExitUsage;
    }
    const Json& boxes = (*page)["boxes"];
    if (!boxes.is_array()) {
      fail("the console's answer has no box list");
      return kExitUsage;
    }
    for (const Json& b : boxes) {
      const std::string sn = textOf(b, "sn");
      std::vector<std::string> elements = {textOf(b, "mode"), textOf(b, "pipe"),
                                           textOf(b, "organization")};
      if (!textOf(b, "deploy").empty()) elements.push_back(textOf(b, "deploy"));
      const bool known = !elements[0].empty() || !elements[1].empty() || !elements[2].empty();
      const std::int64_t heard = unixOf(textOf(b, "lastSeen"));
      serials += sn + "\n";
      ++shown;
      if (b.value("online", false)) ++online;
      if (json) {
        platform::OrderedJson o = platform::OrderedJson::object();
        o["sn"] = sn;
        o["groups"] = known ? msgq::GroupExchanges(elements) : std::vector<std::string>{};
        o["version"] = textOf(b, "version");
        o["lastHeard"] = heard;
        o["online"] = b.value("online", false);
        std::cout << platform::ToJson(o) << "\n";
      } else {
        std::string groups;
        if (known) {
          for (const std::string& e : elements) groups += (groups.empty() ? "" : ",") + e;
        }
        const std::string version = textOf(b, "version");
        std::cout << fmt::format("{:<30}  {:<8}  {:>10}  {}\n", msgq::PrintableText(sn),
                                 version.empty() ? "-" : msgq::PrintableText(version),
                                 heard == 0 ? "never" : fmt::format("{}s", now - heard),
                                 groups.empty() ? "-" : msgq::PrintableText(groups));
      }
    }
    if (boxes.size() < 1000) break;
  }
  if (!json) std::cout << shown << " boxes known to the console, " << online << " online\n";
  std::cout << std::flush;
  if (!saveFile.empty()) {
    if (auto e = platform::WriteFile(saveFile, serials, 0644)) {
      fail("cannot write " + saveFile + ": " + e.Text());
      return kExitUsage;
    }
  }
  return 0;
}

int ConsoleTasks(const std::string& url, const std::string& tokenFile, bool json, int limit) {
  auto token = tokenOf(tokenFile);
  if (!token) {
    fail("--token-file: " + token.Err().Text());
    return kExitUsage;
  }
  auto r = get(url, *token, fmt::format("/api/tasks?limit={}", limit));
  if (!r || !(*r)["tasks"].is_array()) {
    fail(r ? "the console's answer has no task list" : r.Err().Text());
    return kExitUsage;
  }
  if (!json) {
    std::cout << fmt::format("{:<36}  {:<6}  {:<20}  {:>8}  {:>5}  {:>6}  {:>9}  {:>8}\n", "TASK",
                             "KIND", "SENT", "EXPECTED", "OK", "FAILED", "NO ANSWER", "NOT SENT");
  }
  for (const Json& t : (*r)["tasks"]) {
    const Json s = t.value("summary", Json::object());
    if (json) {
      platform::OrderedJson o = platform::OrderedJson::object();
      o["taskId"] = textOf(t, "taskId");
      o["kind"] = textOf(t, "kind");
      o["sentAt"] = textOf(t, "sentAt");
      platform::OrderedJson sum = platform::OrderedJson::object();
      for (const char* k : {"expected", "ok", "failed", "noAnswer", "notSent"}) {
        sum[k] = s.value(k, std::int64_t{0});
      }
      o["summary"] = sum;
      std::cout << platform::ToJson(o) << "\n";
    } else {
      std::cout << fmt::format("{:<36}  {:<6}  {:<20}  {:>8}  {:>5}  {:>6}  {:>9}  {:>8}\n",
                               msgq::PrintableText(textOf(t, "taskId")), textOf(t, "kind"),
                               textOf(t, "sentAt"), s.value("expected", std::int64_t{0}),
                               s.value("ok", std::int64_t{0}), s.value("failed", std::int64_t{0}),
                               s.value("noAnswer", std::int64_t{0}),
                               s.value("notSent", std::int64_t{0}));
    }
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace agent::ctl
