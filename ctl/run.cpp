#include "ctl/run.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <set>

#include "ctl/console.hpp"
#include "ctl/serve.hpp"
#include "ctl/settings.hpp"
#include "ctl/tasks.hpp"
#include "msgq/broker_settings.hpp"
#include "msgq/tally.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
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

constexpr const char* kRecordType = "agentctl.record";
constexpr std::int64_t kNamedUnroutable = 10;
constexpr std::size_t kBindEach = 100;
// After the wait, the archive is served on until the boxes that took the
// task have fetched it; at most this long past the task's lifetime.
constexpr auto kServeGrace = 10s;

volatile std::sig_atomic_t interrupts = 0;

void onInterrupt(int) { interrupts = interrupts + 1; }

void fail(const std::string& text) { std::cerr << "agentctl: " << text << "\n"; }

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string clockTime(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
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

platform::Result<std::unique_ptr<msgq::Client>> open(const msgq::DialSettings& broker) {
  msgq::DialSettings d = broker;
  d.name = "agentctl";
  d.timeoutSeconds = 5;  // an unreachable broker is an answer within seconds
  d.cancelNotify = true;
  auto c = msgq::Client::Open(d);
  if (!c)
    return platform::Error::Make("cannot reach the broker " + ShownUrl(d) + ": " + c.Err().Text());
  return c;
}

// What a run leaves under the task id: where its answers go, who should give
// them, who was never sent the task, and when it was sent and expires.
struct Record {
  std::string queue;
  std::vector<std::string> expected;
  std::int64_t expectCount = -1;
  std::vector<std::string> notSent;
  std::int64_t sentAtMs = 0;
  std::int64_t expiresAtMs = 0;

  std::string Json() const {
    platform::Json j = {{"queue", queue},     {"expected", expected}, {"expectCount", expectCount},
                        {"notSent", notSent}, {"sentAtMs", sentAtMs}, {"expiresAtMs", expiresAtMs}};
    return platform::ToJson(j);
  }
  static std::optional<Record> Parse(const std::string& body) {
    auto v = platform::ParseJson(body);
    if (!v || !v->is_object()) return std::nullopt;
    Record r;
    if (platform::RecordReader(*v)
            .Field("queue", r.queue)
            .Field("expected", r.expected)
            .Field("expectCount", r.expectCount)
            .Field("notSent", r.notSent)
            .Field("sentAtMs", r.sentAtMs)
            .Field("expiresAtMs", r.expiresAtMs)
            .Done()) {
      return std::nullopt;
    }
    return r;
  }
};

// The queue keeps one message: each publish replaces the record.
platform::Error keepRecord(msgq::Client& c, const std::string& taskId, const Record& r) {
  msgq::PublishOptions po;
  po.type = kRecordType;
  po.correlationId = taskId;
  return c.Publish("", RecordQueue(taskId), r.Json(), po);
}

enum class Ended { Complete, TimedOut, Interrupted, Lost, Undelivered };

// Waits for answers until all are in, the time is up, Ctrl-C or the broker
// is gone. onAnswer and onReturned may send more (onReturned false: nothing
// can answer any more); onTick runs each round.
template <class OnAnswer, class OnReturned, class OnTick>
Ended collect(msgq::Client& c, Tally& tally, Printer& p, Clock::time_point start,
              Clock::time_point deadline, double shift, bool drainFirst,
              const std::map<std::string, Clock::time_point>& sentAt, OnAnswer onAnswer,
              OnReturned onReturned, OnTick onTick) {
  // drainFirst: what already waits in the queue is read before the tally
  // may call itself complete.
  bool draining = drainFirst;
  while (draining || !tally.Complete()) {
    if (interrupts > 0) return Ended::Interrupted;
    if (Clock::now() >= deadline) return Ended::TimedOut;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto m = c.Next(std::min<std::chrono::milliseconds>(left, 250ms));
    if (!m) {
      p.Note("lost the broker: " + m.Err().Text());
      return Ended::Lost;
    }
    if (!*m) draining = false;
    if (*m && (*m)->returned) {
      if (!onReturned(**m)) return Ended::Undelivered;
    } else if (*m && (*m)->type != kRecordType) {
      Answer a;
      std::string note;
      const Taken t = tally.Take((*m)->routingKey, (*m)->body, shift + since(start), a, note);
      if (t == Taken::Counted) {
        if (auto s = sentAt.find(a.sn); s != sentAt.end()) {
          a.seconds = since(s->second);
          tally.Retime(a.sn, a.seconds);
        }
        p.Result(a);
        onAnswer(a);
      } else if (!note.empty()) {
        p.Note(note);
      }
    }
    onTick();
    p.Progress(tally, shift + since(start));
  }
  return Ended::Complete;
}

// Who may still run the task, and how to pick the answers up later.
void closingNotes(Printer& p, const Tally& tally, Ended ended, const std::string& taskId,
                  std::int64_t expiresAtMs) {
  const std::int64_t silent = tally.NoAnswer();
  if (silent > 0) {
    if (expiresAtMs > wallMs()) {
      p.Note(
          fmt::format("{} boxes did not answer: they may still run the task until {}, when it "
                      "expires in their queues",
                      silent, clockTime(expiresAtMs)));
    } else {
      p.Note(
          fmt::format("{} boxes did not answer: the task expired in their queues at {}; one that "
                      "took it before may still be running it",
                      silent, clockTime(expiresAtMs)));
    }
  }
  if (ended != Ended::Complete) p.Note("resume with `agentctl wait " + taskId + "`");
}

// After the wait: the archive stays served while a box that took the task
// may still fetch it, so none is left retrying a download.
void serveOn(Printer& p, ArchiveServer* server, std::int64_t fetchers, const Tally& tally,
             std::int64_t expiresAtMs) {
  if (server == nullptr) return;
  const int before = interrupts;
  const auto limit = Clock::now() +
                     std::chrono::milliseconds(std::max<std::int64_t>(0, expiresAtMs - wallMs())) +
                     kServeGrace;
  // A group counted by number only has members nobody named: it is served for
  // the task's lifetime. Named members (--expect-file) are all there is to wait for.
  auto done = [&] {
    if (server->Busy() > 0 || fetchers < 0) return false;
    return server->Served() >= fetchers || tally.NoAnswer() == 0;
  };
  if (done()) return;
  if (fetchers < 0 && Clock::now() >= limit) return;
  p.Note(
      fmt::format("serving the archive on until the boxes have fetched it ({} so far), at most "
                  "until {}; Ctrl-C stops",
                  server->Served(), clockTime(expiresAtMs + 10000)));
  while (!done() && Clock::now() < limit && interrupts == before) {
    platform::Sleep(200ms);
  }
}

}  // namespace

void CatchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGINT, &sa, nullptr);
  (void)::sigaction(SIGTERM, &sa, nullptr);
}

std::string RecordQueue(const std::string& taskId) { return "agentctl." + taskId; }

int RunTask(const RunOptions& o, const msgq::MqMsg& task) {
  const Targets& t = o.targets;
  const bool group = !t.group.empty();
  if (o.dryRun) {
    if (group) {
      std::cout << TaskBodyFor(task, "") << "\n";
    } else {
      for (const std::string& sn : t.sns) std::cout << TaskBodyFor(task, sn) << "\n";
    }
    const auto n = static_cast<std::int64_t>(t.sns.size());
    std::string plan =
        group ? fmt::format("plan: the group exchange \"{}\", {} answers expected", t.group,
                            !t.expectSns.empty() ? std::to_string(t.expectSns.size())
                            : t.expectCount >= 0 ? std::to_string(t.expectCount)
                                                 : std::string("no count of"))
              : fmt::format("plan: {} boxes", n);
    if (o.batch > 0) {
      plan += fmt::format(", windows of {} ({} in all)", o.batch, (n + o.batch - 1) / o.batch);
    }
    if (o.maxFailures >= 0) {
      plan += fmt::format(", no new box once more than {} failed", o.maxFailures);
    }
    if (o.boxTimeoutSeconds > 0) {
      plan += fmt::format(", a box silent for {} s frees its window", o.boxTimeoutSeconds);
    }
    plan += fmt::format("; the task expires {} s after it is sent; wait {} s", o.lifetimeSeconds,
                        o.timeoutSeconds);
    std::cerr << plan << "\n";
    return 0;
  }
  auto opened = open(o.broker);
  if (!opened) {
    fail(opened.Err().Text());
    return kExitUsage;
  }
  msgq::Client& c = **opened;
  if (group) {
    // The boxes' own exchange, or one of the broker's, reaches no group.
    if (t.group == msgq::kTaskExchange || t.group.starts_with("amq.")) {
      fail("\"" + t.group + "\" is not a group exchange");
      return kExitUsage;
    }
    // A group nobody declared would swallow the task: refuse it before
    // anything is left on the broker.
    if (c.DeclareExchange(t.group, "fanout", true)) {
      fail("no group exchange \"" + t.group + "\" on the broker");
      return kExitUsage;
    }
  }
  Record rec;
  rec.queue = RecordQueue(task.TaskId) + "." + platform::UuidV4().substr(0, 8);
  rec.expected = group ? t.expectSns : t.sns;
  rec.expectCount = group && rec.expected.empty() ? t.expectCount : -1;
  const std::int64_t lifetimeMs = std::int64_t{o.lifetimeSeconds} * 1000;
  const std::int64_t keepMs =
      std::max<std::int64_t>(lifetimeMs, std::int64_t{o.timeoutSeconds} * 1000) + kResultsKeepMs;
  // The exchange the boxes bind; declared alike so the results can be bound
  // before any box has started.
  platform::Error err = c.DeclareExchange(std::string(msgq::kTaskExchange), "topic");
  if (!err) err = c.DeclareQueue(rec.queue, keepMs, false);
  std::vector<std::string> keys;
  // The broker binds a few hundred keys a second: a large target list
  // takes every box's reports of the kind, the tally keeps this task's.
  const bool wide = group || t.sns.size() > kBindEach;
  for (const std::string& sn : wide ? std::vector<std::string>{"*"} : t.sns) {
    for (std::string& k : reportKeys(task, sn)) keys.push_back(std::move(k));
  }
  if (task.Tag == "agent" && task.ScriptType == "system") {
    keys.push_back(std::string(msgq::kAgentUpdateReportKey));
  }
  if (!err) err = c.BindAll(rec.queue, std::string(msgq::kTaskExchange), keys);
  if (!err) err = c.DeclareQueue(RecordQueue(task.TaskId), keepMs, std::int64_t{1});
  if (!err && !o.async) err = c.Consume(rec.queue, true);
  if (err) {
    fail("broker: " + err.Text());
    return kExitUsage;
  }
  std::cerr << "agentctl: task " << task.TaskId << std::endl;

  Tally tally(task.TaskId, rec.expected, rec.expectCount);
  Printer p(o.json);
  std::map<std::string, Clock::time_point> sentAt;
  std::deque<std::string> pending(t.sns.begin(), t.sns.end());
  std::set<std::string> inFlight;
  std::int64_t sentCount = 0;
  msgq::PublishOptions po;
  po.mandatory = true;  // a serial no queue receives comes back at once
  po.expirationMs = lifetimeMs;
  po.correlationId = task.TaskId;
  auto send = [&](const std::string& sn) -> bool {
    const std::string key = sn + std::string(msgq::kTaskQueueSuffix);
    if (auto e = c.Publish(std::string(msgq::kTaskExchange), key, TaskBodyFor(task, sn), po)) {
      p.Note("cannot send to " + sn + ": " + e.Text());
      return false;
    }
    sentAt[sn] = Clock::now();
    inFlight.insert(sn);
    ++sentCount;
    return true;
  };
  auto markNotSent = [&](const std::string& sn) {
    tally.NotSent(sn);
    rec.notSent.push_back(sn);
  };
  // The record counts the boxes a rollout has yet to reach as not sent: a
  // `wait` after this process died must not count them as silent. Saved at
  // most once a second while a rollout moves, and at the end.
  bool dirty = false;
  auto lastSave = Clock::now();
  auto saveRecord = [&] {
    Record r = rec;
    r.notSent.insert(r.notSent.end(), pending.begin(), pending.end());
    dirty = false;
    lastSave = Clock::now();
    (void)TellConsole(c, task, t, r.expected, r.expectCount, r.notSent, r.sentAtMs);
    return keepRecord(c, task.TaskId, r);
  };
  const std::int64_t window = o.batch > 0 ? o.batch : static_cast<std::int64_t>(pending.size());
  auto fill = [&] {
    if (o.maxFailures >= 0 && tally.Failed() > o.maxFailures && !pending.empty()) {
      p.Note(fmt::format("{} failures passed the threshold of {}: {} boxes not sent",
                         tally.Failed(), o.maxFailures, pending.size()));
      for (const std::string& sn : pending) markNotSent(sn);
      pending.clear();
      dirty = true;
    }
    while (!pending.empty() && static_cast<std::int64_t>(inFlight.size()) < window) {
      const std::string sn = pending.front();
      pending.pop_front();
      if (!send(sn)) markNotSent(sn);
      dirty = true;
    }
  };
  rec.sentAtMs = wallMs();
  rec.expiresAtMs = rec.sentAtMs + lifetimeMs;
  // Saved before anything is sent: a box that answers at once finds it.
  {
    Record first = rec;
    first.notSent.assign(pending.begin() + std::min<std::int64_t>(window, pending.size()),
                         pending.end());
    (void)TellConsole(c, task, t, first.expected, first.expectCount, first.notSent, first.sentAtMs);
    if (auto e = keepRecord(c, task.TaskId, first)) {
      fail("broker: " + e.Text());
      return kExitUsage;
    }
  }
  const auto start = Clock::now();
  if (group) {
    if (auto e = c.Publish(t.group, "", TaskBodyFor(task, ""), po)) {
      fail("cannot send to the group: " + e.Text());
      return kExitUsage;
    }
  } else {
    fill();
  }
  std::int64_t unroutable = 0;
  auto unroutableNote = [&] {
    if (unroutable > kNamedUnroutable) {
      p.Note(fmt::format("{} more boxes have no queue receiving their tasks: not sent",
                         unroutable - kNamedUnroutable));
    }
  };
  auto returned = [&](const msgq::ClientMessage& m) {
    if (group) {
      p.Note("no box is bound to the group exchange \"" + t.group + "\": nothing was delivered");
      return false;
    }
    const std::string sn =
        m.routingKey.substr(0, m.routingKey.size() - msgq::kTaskQueueSuffix.size());
    // A long list of unknown serials is summed up, not printed line by line.
    if (++unroutable <= kNamedUnroutable) {
      p.Note("no queue receives tasks for " + msgq::PrintableText(sn) + ": not sent");
    }
    inFlight.erase(sn);
    sentAt.erase(sn);
    markNotSent(sn);
    --sentCount;
    fill();
    return true;
  };
  if (o.async) {
    // Unroutable tasks come back within moments; say so before leaving.
    const auto until = Clock::now() + 500ms;
    bool undelivered = false;
    while (Clock::now() < until) {
      auto m = c.Next(100ms);
      if (!m) break;
      if (*m && (*m)->returned) undelivered = !returned(**m) || undelivered;
    }
    (void)saveRecord();
    unroutableNote();
    std::cout << task.TaskId << "\n";
    return undelivered ? kExitUsage : 0;
  }
  const auto boxTimeout = std::chrono::seconds(o.boxTimeoutSeconds);
  std::set<std::string> timedOut;
  const Ended ended = collect(
      c, tally, p, start, start + std::chrono::seconds(o.timeoutSeconds), 0, false, sentAt,
      [&](const Answer& a) {
        inFlight.erase(a.sn);
        fill();
      },
      returned,
      [&] {
        if (dirty && Clock::now() - lastSave >= 1s) (void)saveRecord();
        if (o.boxTimeoutSeconds <= 0 || pending.empty()) return;
        bool freed = false;
        for (auto it = inFlight.begin(); it != inFlight.end();) {
          if (Clock::now() - sentAt[*it] >= boxTimeout) {
            p.Note(*it + " did not answer within " + std::to_string(o.boxTimeoutSeconds) +
                   " s: its window goes to the next box");
            timedOut.insert(*it);
            it = inFlight.erase(it);
            freed = true;
          } else {
            ++it;
          }
        }
        if (freed) fill();
      });
  unroutableNote();
  // Still waiting for a window slot when the time ran out: never sent.
  for (const std::string& sn : pending) markNotSent(sn);
  pending.clear();
  p.End(tally);
  // Collected whole: nothing is left on the broker. Otherwise the answers
  // still to come wait there for `wait`.
  if (ended != Ended::Lost) {
    if (tally.Complete() || ended == Ended::Undelivered) {
      (void)c.DeleteQueue(rec.queue);
      (void)c.DeleteQueue(RecordQueue(task.TaskId));
    } else {
      (void)saveRecord();
    }
  }
  if (ended != Ended::Undelivered) closingNotes(p, tally, ended, task.TaskId, rec.expiresAtMs);
  if (ended != Ended::Undelivered)
    serveOn(p, o.server,
            !group                ? sentCount
            : t.expectSns.empty() ? -1
                                  : static_cast<std::int64_t>(t.expectSns.size()),
            tally, rec.expiresAtMs);
  if (ended == Ended::Interrupted) return 130;
  if (ended == Ended::Undelivered || ended == Ended::Lost) return kExitUsage;
  return tally.ExitStatus();
}

int WaitTask(const RunOptions& o, const std::string& taskId) {
  auto opened = open(o.broker);
  if (!opened) {
    fail(opened.Err().Text());
    return kExitUsage;
  }
  msgq::Client& c = **opened;
  const std::string recordQueue = RecordQueue(taskId);
  if (c.DeclareQueue(recordQueue, 0, true)) {
    fail("no record of task " + taskId + " (unknown task, collected whole already, or expired)");
    return kExitUsage;
  }
  // Another reader may be looking at the record at this moment: it is put
  // back at once.
  std::optional<Record> rec;
  for (const auto until = Clock::now() + 2s; !rec && Clock::now() < until;) {
    auto m = c.Peek(recordQueue);
    if (!m) {
      fail("broker: " + m.Err().Text());
      return kExitUsage;
    }
    if (*m) {
      rec = Record::Parse((*m)->body);
      if (!rec) {
        fail("the record of task " + taskId + " is not readable");
        return kExitUsage;
      }
    } else {
      platform::Sleep(50ms);
    }
  }
  if (!rec) {
    fail("no record of task " + taskId + " (unknown task, collected whole already, or expired)");
    return kExitUsage;
  }
  if (auto e = c.Consume(rec->queue, true)) {
    fail("another agentctl is collecting the answers to task " + taskId +
         " (its sender or a wait): try again once it has ended (" + e.Text() + ")");
    return kExitUsage;
  }
  std::vector<std::string> expected = rec->expected;
  std::int64_t expectCount = rec->expectCount;
  if (!o.targets.sns.empty()) expected = o.targets.sns;
  if (!o.targets.expectSns.empty()) expected = o.targets.expectSns;
  if (o.targets.expectCount >= 0) {
    expected.clear();
    expectCount = o.targets.expectCount;
  }
  if (expected.empty() && expectCount < 0) {
    fail("who should answer task " + taskId + " is not known: name the targets");
    return kExitUsage;
  }
  std::cerr << "agentctl: task " << taskId << std::endl;
  Tally tally(taskId, expected, expected.empty() ? expectCount : -1);
  const std::set<std::string> wanted(expected.begin(), expected.end());
  for (const std::string& sn : rec->notSent) {
    if (wanted.contains(sn)) tally.NotSent(sn);
  }
  Printer p(o.json);
  const auto start = Clock::now();
  // Seconds count from when the task was sent, as the sender showed them.
  const double shift =
      rec->sentAtMs > 0 ? std::max<double>(0, static_cast<double>(wallMs() - rec->sentAtMs) / 1000)
                        : 0;
  const Ended ended = collect(
      c, tally, p, start, start + std::chrono::seconds(o.timeoutSeconds), shift, true, {},
      [](const Answer&) {}, [](const msgq::ClientMessage&) { return true; }, [] {});
  p.End(tally);
  if (ended != Ended::Lost && tally.Complete()) {
    (void)c.DeleteQueue(rec->queue);
    (void)c.DeleteQueue(recordQueue);
  }
  closingNotes(p, tally, ended, taskId, rec->expiresAtMs);
  if (ended == Ended::Interrupted) return 130;
  return ended == Ended::Lost ? kExitUsage : tally.ExitStatus();
}

}  // namespace agent::ctl
