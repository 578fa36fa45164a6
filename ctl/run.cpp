#include "ctl/run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <set>

#include "ctl/settings.hpp"
#include "ctl/tasks.hpp"
#include "msgq/broker_settings.hpp"
#include "msgq/tally.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace agent::ctl {

using msgq::Answer;
using msgq::ShownUrl;
using msgq::Taken;
using msgq::Tally;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kManifestType = "agentctl.manifest";

void fail(const std::string& text) { std::cerr << "agentctl: " << text << "\n"; }

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The report routing keys that answer task, for one serial ("*" for a group).
std::vector<std::string> reportKeys(const msgq::MqMsg& task, const std::string& sn) {
  std::vector<std::string> keys;
  if (task.ScriptType == "command") keys.push_back(sn + std::string(msgq::kCommandReportKey));
  if (task.ScriptType == "business") keys.push_back(sn + std::string(msgq::kBusinessReportKey));
  if (task.ScriptType == "system") keys.push_back(sn + std::string(msgq::kSystemReportKey));
  return keys;
}

// Stderr progress on a terminal, results on stdout.
class Printer {
 public:
  explicit Printer(bool json) : json_(json), tty_(::isatty(2) == 1) {}
  void Result(const Answer& a) {
    clear();
    std::cout << (json_ ? Tally::JsonLine(a) : Tally::TextLine(a)) << std::endl;
  }
  void Note(const std::string& text) {
    clear();
    std::cerr << "agentctl: " << text << std::endl;
  }
  void Progress(const Tally& t, double elapsed) {
    if (!tty_) return;
    const std::string expected = t.Expected() >= 0 ? std::to_string(t.Expected()) : "?";
    std::cerr << fmt::format("\r{}/{} answered, {} ok, {} failed, {:.0f}s ", t.Answered(), expected,
                             t.Ok(), t.Failed(), elapsed)
              << std::flush;
    shown_ = true;
  }
  void End(const Tally& t) {
    clear();
    if (json_) {
      std::cout << t.SummaryJson() << std::endl;
    } else {
      std::cout << t.Table() << std::flush;
    }
  }

 private:
  void clear() {
    if (shown_) std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
  }
  bool json_;
  bool tty_;
  bool shown_ = false;
};

platform::Result<std::unique_ptr<msgq::Client>> open(const msgq::DialSettings& broker,
                                                     const std::string& name) {
  msgq::DialSettings d = broker;
  d.name = name;
  d.timeoutSeconds = 5;  // an unreachable broker is an answer within seconds
  auto c = msgq::Client::Open(d);
  if (!c)
    return platform::Error::Make("cannot reach the broker " + ShownUrl(d) + ": " + c.Err().Text());
  return c;
}

// Waits for answers until all are in or the time is up; `onAnswer` may send more.
template <class OnAnswer>
void collect(msgq::Client& c, Tally& tally, Printer& p, Clock::time_point start,
             Clock::time_point deadline, const std::map<std::string, Clock::time_point>& sentAt,
             bool& lost, OnAnswer onAnswer) {
  while (!tally.Complete() && Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto m = c.Next(std::min<std::chrono::milliseconds>(left, 250ms));
    if (!m) {
      p.Note("lost the broker: " + m.Err().Text());
      lost = true;
      return;
    }
    if (*m && (*m)->type != kManifestType) {
      Answer a;
      std::string note;
      const Taken t = tally.Take((*m)->body, since(start), a, note);
      if (t == Taken::Counted) {
        if (auto s = sentAt.find(a.sn); s != sentAt.end()) a.seconds = since(s->second);
        p.Result(a);
        onAnswer(a);
      } else if (!note.empty()) {
        p.Note(note);
      }
    }
    p.Progress(tally, since(start));
  }
}

}  // namespace

std::string ResultsQueue(const std::string& taskId) { return "agentctl." + taskId; }

int RunTask(const RunOptions& o, const msgq::MqMsg& task) {
  const Targets& t = o.targets;
  const bool group = !t.group.empty();
  if (o.dryRun) {
    if (group) {
      std::cout << TaskBodyFor(task, "") << "\n";
    } else {
      for (const std::string& sn : t.sns) std::cout << TaskBodyFor(task, sn) << "\n";
    }
    return 0;
  }
  auto opened = open(o.broker, "agentctl");
  if (!opened) {
    fail(opened.Err().Text());
    return kExitUsage;
  }
  msgq::Client& c = **opened;
  const std::string queue = ResultsQueue(task.TaskId);
  // The exchange the boxes bind; declared alike so the results can be bound
  // before any box has started.
  platform::Error err = c.DeclareExchange(std::string(msgq::kTaskExchange), "topic");
  if (!err) err = c.DeclareQueue(queue, kResultsQueueExpiresMs);
  std::vector<std::string> keys;
  for (const std::string& sn : group ? std::vector<std::string>{"*"} : t.sns) {
    for (std::string& k : reportKeys(task, sn)) keys.push_back(std::move(k));
  }
  if (task.Tag == "agent" && task.ScriptType == "system") {
    keys.push_back(std::string(msgq::kAgentUpdateReportKey));
  }
  for (const std::string& k : keys) {
    if (!err) err = c.Bind(queue, std::string(msgq::kTaskExchange), k);
  }
  if (!err && group) {
    // A group nobody binds would swallow the task: refuse it instead.
    if (auto e = c.DeclareExchange(t.group, "fanout", true)) {
      fail("no group exchange \"" + t.group + "\" on the broker");
      return kExitUsage;
    }
  }
  // Who should answer, kept with the results so that `wait` knows it too.
  std::vector<std::string> expected = group ? t.expectSns : t.sns;
  const std::int64_t expectCount = group && expected.empty() ? t.expectCount : -1;
  if (!err) {
    platform::Json manifest = {{"expected", expected}, {"expectCount", expectCount}};
    err = c.Publish("", queue, platform::ToJson(manifest), kManifestType);
  }
  if (!err && !o.async) err = c.Consume(queue);
  if (err) {
    fail("broker: " + err.Text());
    return kExitUsage;
  }

  Tally tally(task.TaskId, expected, expectCount);
  Printer p(o.json);
  const auto start = Clock::now();
  std::map<std::string, Clock::time_point> sentAt;
  std::deque<std::string> pending(t.sns.begin(), t.sns.end());
  std::set<std::string> inFlight;
  auto send = [&](const std::string& sn) -> bool {
    const std::string key = sn + std::string(msgq::kTaskQueueSuffix);
    if (auto e = c.Publish(std::string(msgq::kTaskExchange), key, TaskBodyFor(task, sn))) {
      p.Note("cannot send to " + sn + ": " + e.Text());
      return false;
    }
    sentAt[sn] = Clock::now();
    inFlight.insert(sn);
    return true;
  };
  const std::int64_t window = o.batch > 0 ? o.batch : static_cast<std::int64_t>(pending.size());
  auto fill = [&] {
    if (o.maxFailures >= 0 && tally.Failed() > o.maxFailures && !pending.empty()) {
      p.Note(fmt::format("{} failures passed the threshold of {}: {} boxes not sent",
                         tally.Failed(), o.maxFailures, pending.size()));
      for (const std::string& sn : pending) tally.NotSent(sn);
      pending.clear();
    }
    while (!pending.empty() && static_cast<std::int64_t>(inFlight.size()) < window) {
      const std::string sn = pending.front();
      pending.pop_front();
      if (!send(sn)) {
        tally.NotSent(sn);
      }
    }
  };
  if (group) {
    if (auto e = c.Publish(t.group, "", TaskBodyFor(task, ""))) {
      fail("cannot send to the group: " + e.Text());
      return kExitUsage;
    }
  } else {
    fill();
  }
  if (o.async) {
    std::cout << task.TaskId << "\n";
    return 0;
  }
  bool lost = false;
  collect(c, tally, p, start, start + std::chrono::seconds(o.timeoutSeconds), sentAt, lost,
          [&](const Answer& a) {
            inFlight.erase(a.sn);
            fill();
          });
  // Still waiting for a window slot when the time ran out: never sent.
  for (const std::string& sn : pending) tally.NotSent(sn);
  p.End(tally);
  return lost ? kExitUsage : tally.ExitStatus();
}

int WaitTask(const RunOptions& o, const std::string& taskId) {
  auto opened = open(o.broker, "agentctl");
  if (!opened) {
    fail(opened.Err().Text());
    return kExitUsage;
  }
  msgq::Client& c = **opened;
  const std::string queue = ResultsQueue(taskId);
  if (c.DeclareQueue(queue, 0, true)) {
    fail("no results queue for task " + taskId + " (unknown task, or expired)");
    return kExitUsage;
  }
  if (auto e = c.Consume(queue)) {
    fail("broker: " + e.Text());
    return kExitUsage;
  }
  // The manifest comes first: it says who should answer unless the
  // operator names the targets here.
  std::vector<std::string> expected = o.targets.sns;
  std::int64_t expectCount = o.targets.expectCount;
  if (!o.targets.expectSns.empty()) expected = o.targets.expectSns;
  std::deque<std::string> early;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(o.timeoutSeconds);
  bool haveManifest = false;
  std::vector<msgq::ClientMessage> before;
  while (!haveManifest && Clock::now() < start + 2s) {
    auto m = c.Next(250ms);
    if (!m) {
      fail("lost the broker: " + m.Err().Text());
      return kExitUsage;
    }
    if (!*m) continue;
    if ((*m)->type == kManifestType) {
      haveManifest = true;
      auto v = platform::ParseJson((*m)->body);
      if (v && v->is_object() && expected.empty() && expectCount < 0) {
        std::vector<std::string> list;
        if (!platform::RecordReader(*v)
                 .Field("expected", list)
                 .Field("expectCount", expectCount)
                 .Done()) {
          expected = list;
        }
      }
    } else {
      before.push_back(std::move(**m));
    }
  }
  if (expected.empty() && expectCount < 0) {
    fail("who should answer task " + taskId + " is not known: name the targets");
    return kExitUsage;
  }
  Tally tally(taskId, expected, expected.empty() ? expectCount : -1);
  Printer p(o.json);
  for (const auto& m : before) {
    Answer a;
    std::string note;
    if (tally.Take(m.body, since(start), a, note) == Taken::Counted) {
      p.Result(a);
    } else if (!note.empty()) {
      p.Note(note);
    }
  }
  bool lost = false;
  collect(c, tally, p, start, deadline, {}, lost, [](const Answer&) {});
  p.End(tally);
  return lost ? kExitUsage : tally.ExitStatus();
}

}  // namespace agent::ctl
