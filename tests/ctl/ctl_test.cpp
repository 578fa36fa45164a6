// agentctl against the real broker and three real agents, each in its own
// PID namespace with the agent's temporary directory as its /tmp.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/json.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_server.hpp"

namespace agent::ctl {
namespace {

using namespace std::chrono_literals;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string kCtl = testsupport::kBinDir + "/agentctl";
const std::string kBroker = "amqp://guest:guest@127.0.0.1:5672/";

struct Box {
  std::unique_ptr<TempDir> root;
  std::unique_ptr<testsupport::BackgroundProcess> proc;
  std::string sn;
};

// Fails when its argument (a comma list) names this box; prints "hello" and
// the argument otherwise.
const char* kScript =
    "#!/bin/sh\n"
    "case \",$1,\" in *\",$(cat /tmp/sn),\"*) echo bad >&2; echo half; exit 3;; esac\n"
    "echo \"hello $1\"\n";

RunResult ctl(std::vector<std::string> args, std::chrono::seconds timeout = 90s) {
  args.insert(args.begin(), kCtl);
  return RunProgram(args, {}, timeout);
}

std::vector<platform::Json> jsonLines(const std::string& out) {
  std::vector<platform::Json> v;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    auto j = platform::ParseJson(out.substr(start, nl - start));
    if (j) v.push_back(*j);
    start = nl + 1;
  }
  return v;
}

platform::Json summaryOf(const std::string& out) {
  for (const auto& j : jsonLines(out)) {
    if (j.contains("summary")) return j["summary"];
  }
  return nullptr;
}

class Fleet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::BrokerUp()) return;
    for (int i = 0; i < 3; ++i) {
      Box b;
      b.root = std::make_unique<TempDir>();
      testsupport::MakeWorkDir(
          b.root->path(), {"prod", testsupport::WorkerYaml("/tmp", {{"heart.time", "2"}}), ""});
      b.proc = std::make_unique<testsupport::BackgroundProcess>(
          std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "--kill-child",
                                   "--mount-proc", "/bin/sh", "-c",
                                   "mount --bind \"$0\" /tmp && cd /tmp/agent-new && "
                                   "exec ./agent.x86 -B prod",
                                   b.root->path()},
          "");
      boxes_.push_back(std::move(b));
    }
    // Ready once each box has its serial and consumes its task queue.
    for (int tries = 0; tries < 120; ++tries) {
      bool all = true;
      for (Box& b : boxes_) {
        if (b.sn.empty()) {
          const std::string path = *b.root / "sn";
          if (std::ifstream(path).good()) b.sn = testsupport::ReadText(path);
          while (!b.sn.empty() && (b.sn.back() == '\n' || b.sn.back() == ' ')) b.sn.pop_back();
        }
        all = all && !b.sn.empty();
      }
      if (all) {
        const auto q = testsupport::BrokerCtl({"-q", "list_queues", "name", "consumers"}).out;
        for (Box& b : boxes_) {
          all = all && q.find(b.sn + ".agent.publish.system\t1") != std::string::npos;
        }
      }
      if (all) break;
      std::this_thread::sleep_for(500ms);
    }
    server_ = std::make_unique<TempDir>();
    testsupport::WriteText(*server_ / "probe.sh", kScript);
  }
  static void TearDownTestSuite() {
    boxes_.clear();
    server_.reset();
  }
  void SetUp() override {
    if (!testsupport::BrokerUp()) GTEST_SKIP() << "no broker";
    for (const Box& b : boxes_) ASSERT_FALSE(b.sn.empty()) << "a box did not start";
  }
  static std::string sn(int i) { return boxes_[static_cast<std::size_t>(i)].sn; }
  static std::string script() { return *server_ / "probe.sh"; }
  static std::string serve() { return "127.0.0.1:" + std::to_string(testsupport::UnusedPort()); }

  static std::vector<Box> boxes_;
  static std::unique_ptr<TempDir> server_;
};

std::vector<Box> Fleet::boxes_;
std::unique_ptr<TempDir> Fleet::server_;

TEST_F(Fleet, OneBoxAnswersWithItsOutput) {
  const auto r = ctl({"exec", "--broker", kBroker, "--sn", sn(0), "--script", script(), "--param",
                      "world", "--serve", serve(), "--json", "--timeout", "60"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["sn"], sn(0));
  EXPECT_EQ(lines[0]["status"], 1);
  EXPECT_EQ(lines[0]["exitCode"], 0);
  EXPECT_EQ(lines[0]["output"], "hello world\n");
  EXPECT_EQ(lines[1],
            platform::Json::parse(
                R"({"summary":{"expected":1,"ok":1,"failed":0,"noAnswer":0,"notSent":0}})"));
}

TEST_F(Fleet, AGroupOfThreeAnswersAndTheTableListsThem) {
  const auto r = ctl({"exec", "--script", script(), "--group", "pipe1", "--expect", "3", "--serve",
                      serve(), "--broker", kBroker, "--lifetime", "3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(r.out.find(sn(i) + "  ok"), std::string::npos) << r.out;
  }
  EXPECT_NE(r.out.find("3 expected, 3 ok, 0 failed, 0 no answer, 0 not sent"), std::string::npos)
      << r.out;
}

// Outcomes that share a shape: targets and a failing list in, exit status
// and summary out. The rollouts send one box at a time and check the
// threshold on both sides of it.
TEST_F(Fleet, OutcomesAndRolloutThresholds) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string failing;  // serials the script fails on
    int exit;
    std::string summary;
  };
  const std::string all = sn(0) + "," + sn(1) + "," + sn(2);
  const std::vector<Case> cases = {
      // No queue takes its tasks: known at once, and not a failure.
      {"missing box",
       {"--sn", sn(0) + ",NOSUCHBOX", "--timeout", "30"},
       "-",
       3,
       R"({"expected":2,"ok":1,"failed":0,"noAnswer":0,"notSent":1})"},
      {"failing script",
       {"--sn", sn(1)},
       sn(1),
       1,
       R"({"expected":1,"ok":0,"failed":1,"noAnswer":0,"notSent":0})"},
      {"threshold 0: first failure stops",
       {"--sn", all, "--batch", "1", "--max-failures", "0"},
       sn(0),
       1,
       R"({"expected":3,"ok":0,"failed":1,"noAnswer":0,"notSent":2})"},
      {"threshold 1: one failure goes on",
       {"--sn", all, "--batch", "1", "--max-failures", "1"},
       sn(0),
       1,
       R"({"expected":3,"ok":2,"failed":1,"noAnswer":0,"notSent":0})"},
      {"threshold 1: the second stops",
       {"--sn", all, "--batch", "1", "--max-failures", "1"},
       sn(0) + "," + sn(1),
       1,
       R"({"expected":3,"ok":0,"failed":2,"noAnswer":0,"notSent":1})"},
      // A window of two: the first failure (at the threshold) lets the third go.
      {"34%: window 2, threshold 1",
       {"--sn", all, "--batch", "34%", "--max-failures", "34%"},
       sn(0) + "," + sn(1),
       1,
       R"({"expected":3,"ok":1,"failed":2,"noAnswer":0,"notSent":0})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"exec",    "--broker", kBroker,   "--script", script(),
                                     "--param", c.failing,  "--serve", serve(),    "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = ctl(args);
    EXPECT_EQ(r.status, c.exit) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(summaryOf(r.out), platform::Json::parse(c.summary)) << c.name << "\n"
                                                                  << r.out << r.err;
    if (c.name == "failing script") {
      const auto line = jsonLines(r.out).at(0);
      EXPECT_EQ(line["status"], 2);
      EXPECT_EQ(line["exitCode"], 3);
      EXPECT_EQ(line["output"], "bad\n-half\n");
    }
  }
}

TEST_F(Fleet, WaitCollectsAfterTheSenderWasKilled) {
  TempDir dir;
  // A task written by hand: runs sleep already on the box, so the sender
  // is still waiting when it is killed.
  testsupport::WriteText(
      dir / "task.json",
      R"({"taskId":"killed-sender-1","tag":"t","signal":"run",)"
      R"("scriptType":"command","scriptAddr":"/bin/sleep","dockerParamStr":"2"})");
  {
    testsupport::BackgroundProcess sender(
        {kCtl, "send", "--task", dir / "task.json", "--sn", sn(2), "--broker", kBroker}, "");
    std::this_thread::sleep_for(1s);
    sender.Stop(SIGKILL);
  }
  const auto r = ctl({"wait", "killed-sender-1", "--json", "--broker", kBroker});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["sn"], sn(2));

  // --async prints the id at once, the archive hosted by the operator; wait
  // reads who should answer from the results queue.
  testsupport::HttpServer http(dir.path());
  const auto a =
      ctl({"exec", "--async", "--sn", sn(0) + "," + sn(1), "--script", script(), "--param", "later",
           "--artifact-base", http.Url(""), "--archive-dir", dir.path(), "--broker", kBroker});
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string id = a.out.substr(0, a.out.find('\n'));
  const auto w = ctl({"wait", id, "--json", "--broker", kBroker});
  EXPECT_EQ(w.status, 0) << w.out << w.err;
  EXPECT_EQ(summaryOf(w.out)["ok"], 2) << w.out << w.err;
  EXPECT_NE(w.out.find("hello later"), std::string::npos) << w.out;
  const auto refused = ctl({"exec", "--async", "--sn", sn(0), "--script", script(), "--serve",
                            serve(), "--broker", kBroker});
  EXPECT_EQ(refused.status, 2);
}

TEST_F(Fleet, BadReportsAreNotedNotCounted) {
  TempDir dir;
  testsupport::WriteText(
      dir / "task.json",
      R"({"taskId":"bad-reports-1","tag":"t","signal":"","scriptType":"command"})");
  const auto sent = ctl({"send", "--async", "--task", dir / "task.json", "--sn", "GHOST,GHOST2",
                         "--broker", kBroker});
  ASSERT_EQ(sent.status, 0) << sent.err;
  testsupport::BrokerClient client;
  const std::string key = "GHOST.agent.publish.command.report";
  client.Publish("agent", key, "not json", "m1");
  client.Publish("agent", key, R"({"taskId":"other","sn":"GHOST","status":1})", "m2");
  client.Publish("agent", key, R"({"taskId":"bad-reports-1","sn":"GHOST","status":1})", "m3");
  client.Publish("agent", key, R"({"taskId":"bad-reports-1","sn":"GHOST","status":2})", "m4");
  client.Publish("agent", "GHOST2.agent.publish.command.report",
                 R"({"taskId":"bad-reports-1","sn":"GHOST2","status":1})", "m5");
  const auto r = ctl({"wait", "bad-reports-1", "--json", "--timeout", "5", "--broker", kBroker});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(summaryOf(r.out),
            platform::Json::parse(R"({"expected":2,"ok":2,"failed":0,"noAnswer":0,"notSent":0})"));
  EXPECT_NE(r.err.find("not a JSON object"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("GHOST answered again"), std::string::npos) << r.err;
}

TEST_F(Fleet, FleetListsTheThreeAndSavesTheirSerials) {
  TempDir dir;
  const auto r =
      ctl({"fleet", "--listen", "5", "--json", "--save", dir / "sns", "--broker", kBroker});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string saved = testsupport::ReadText(dir / "sns");
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(r.out.find("\"sn\":\"" + sn(i) + "\""), std::string::npos) << r.out;
    EXPECT_NE(saved.find(sn(i) + "\n"), std::string::npos) << saved;
  }
}

// agentctl in the background, its output in files; Ctrl-C or a kill on demand.
struct Sender {
  Sender(const std::vector<std::string>& args, const TempDir& dir)
      : out(dir / "out"), err(dir / "err") {
    std::string cmd = "exec \"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i) cmd += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", cmd + " >" + out + " 2>" + err, kCtl};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = std::make_unique<testsupport::BackgroundProcess>(argv, "");
  }
  // Waits until the tool has said which task it sends.
  std::string TaskId() {
    for (int i = 0; i < 200; ++i) {
      const std::string e = std::ifstream(err).good() ? testsupport::ReadText(err) : "";
      const auto at = e.find("agentctl: task ");
      if (at != std::string::npos && e.find('\n', at) != std::string::npos) {
        return e.substr(at + 15, e.find('\n', at) - at - 15);
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
  int Finish() {
    while (proc->Running()) std::this_thread::sleep_for(50ms);
    return proc->Stop(SIGTERM);
  }
  std::string Out() const { return testsupport::ReadText(out); }
  std::string Err() const { return testsupport::ReadText(err); }
  std::string out, err;
  std::unique_ptr<testsupport::BackgroundProcess> proc;
};

std::string taskFile(const TempDir& dir, const std::string& name, const std::string& taskId,
                     const std::string& program, const std::string& param) {
  testsupport::WriteText(dir / name, R"({"taskId":")" + taskId +
                                         R"(","tag":"t","signal":"run","scriptType":"command",)"
                                         R"("scriptAddr":")" +
                                         program + R"(","dockerParamStr":")" + param + R"("})");
  return dir / name;
}

// Runs whose outcome an operator could not see was false: what the tool
// says against what the boxes did.
TEST_F(Fleet, EveryOutcomeIsTrue) {
  TempDir dir;
  testsupport::WriteText(dir / "business.json",
                         R"({"tag":"ctl-none","signal":"stop","scriptType":"business"})");
  testsupport::WriteText(dir / "crlf", "guest\r\n");
  {
    testsupport::BrokerClient client;
    client.DeclareExchange("ctl.nobody", "fanout");
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string summary;  // or, for exit 2, the reason on standard error
  };
  const std::vector<Case> cases = {
      // A group's reports name no serial in their body: the routing key does.
      {"group business task",
       {"send", "--task", dir / "business.json", "--group", "pipe1", "--expect", "3"},
       -1,
       R"({"noAnswer":0})"},
      {"dead serial first in a rollout",
       {"exec", "--script", script(), "--serve", serve(), "--sn",
        "NOSUCHBOX," + sn(0) + "," + sn(1), "--batch", "1", "--timeout", "30"},
       3,
       R"({"expected":3,"ok":2,"failed":0,"noAnswer":0,"notSent":1})"},
      {"the boxes' own exchange as a group",
       {"exec", "--script", script(), "--serve", serve(), "--group", "agent", "--expect", "1"},
       2,
       "not a group exchange"},
      {"a broker exchange as a group",
       {"exec", "--script", script(), "--serve", serve(), "--group", "amq.direct", "--expect", "1"},
       2,
       "not a group exchange"},
      {"a group nobody is bound to",
       {"exec", "--script", script(), "--serve", serve(), "--group", "ctl.nobody", "--expect", "1"},
       2,
       "no box is bound"},
      {"password file ending in CR LF",
       {"wait", "no-such-task", "--broker", "amqp://guest@127.0.0.1:5672/", "--password-file",
        dir / "crlf"},
       2,
       "no record of task"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (c.name.find("password") == std::string::npos) {
      args.insert(args.end(), {"--broker", kBroker});
    }
    args.push_back("--json");
    const auto r = ctl(args, 60s);
    if (c.exit >= 0) {
      EXPECT_EQ(r.status, c.exit) << c.name << "\n" << r.out << r.err;
    }
    if (c.exit == 2) {
      EXPECT_NE(r.err.find(c.summary), std::string::npos) << c.name << "\n" << r.err;
      continue;
    }
    const auto want = platform::Json::parse(c.summary);
    const auto got = summaryOf(r.out);
    for (const auto& [k, v] : want.items()) {
      EXPECT_EQ(got.value(k, platform::Json()), v) << c.name << ": " << k << "\n" << r.out << r.err;
    }
  }
  // A refused or undelivered group leaves nothing on the broker.
  const auto q = testsupport::BrokerCtl({"-q", "list_queues", "name"}).out;
  EXPECT_EQ(q.find("agentctl."), std::string::npos) << q;
}

// A task id used before, a second reader, a run cut short: each run reads
// its own answers and a later `wait` takes over the rest.
TEST_F(Fleet, AnswersAreNeverMixedStolenOrLost) {
  TempDir dir;
  // The first run's answer is left on the broker (sent, never collected).
  ASSERT_EQ(ctl({"send", "--async", "--task", taskFile(dir, "t1", "reused-1", "/bin/true", ""),
                 "--sn", sn(0), "--broker", kBroker})
                .status,
            0);
  std::this_thread::sleep_for(2s);
  const auto again = ctl({"send", "--task", taskFile(dir, "t2", "reused-1", "/bin/false", ""),
                          "--sn", sn(0), "--json", "--broker", kBroker});
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_EQ(summaryOf(again.out)["failed"], 1) << again.out;

  // A second reader while the sender waits: refused, the sender gets every answer.
  TempDir d1;
  Sender sender({"send", "--task", taskFile(dir, "t3", "two-readers-1", "/bin/sleep", "2"), "--sn",
                 sn(1) + "," + sn(2), "--json", "--broker", kBroker},
                d1);
  ASSERT_EQ(sender.TaskId(), "two-readers-1") << sender.Err();
  const auto second = ctl({"wait", "two-readers-1", "--timeout", "10", "--broker", kBroker});
  EXPECT_EQ(second.status, 2) << second.out << second.err;
  EXPECT_NE(second.err.find("another agentctl is collecting"), std::string::npos) << second.err;
  EXPECT_EQ(sender.Finish(), 0) << sender.Out() << sender.Err();
  EXPECT_EQ(summaryOf(sender.Out())["ok"], 2) << sender.Out();

  // Ctrl-C: the summary so far, the way back, and `wait` takes over.
  TempDir d2;
  Sender cut({"send", "--task", taskFile(dir, "t4", "ctrl-c-1", "/bin/sleep", "2"), "--sn", sn(1),
              "--json", "--broker", kBroker},
             d2);
  ASSERT_EQ(cut.TaskId(), "ctrl-c-1") << cut.Err();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cut.proc->Stop(SIGINT), 130);
  EXPECT_EQ(summaryOf(cut.Out())["noAnswer"], 1) << cut.Out() << cut.Err();
  EXPECT_NE(cut.Err().find("resume with `agentctl wait ctrl-c-1`"), std::string::npos) << cut.Err();
  const auto resumed = ctl({"wait", "ctrl-c-1", "--json", "--broker", kBroker});
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_GE(jsonLines(resumed.out).at(0)["seconds"].get<double>(), 1.5) << resumed.out;

  // A rollout killed after its first window: the boxes never reached are
  // "not sent" to `wait`, not silent.
  TempDir d3;
  Sender killed({"send", "--task", taskFile(dir, "t5", "killed-rollout-1", "/bin/sleep", "1"),
                 "--sn", sn(0) + "," + sn(1) + "," + sn(2), "--batch", "1", "--broker", kBroker},
                d3);
  ASSERT_EQ(killed.TaskId(), "killed-rollout-1") << killed.Err();
  std::this_thread::sleep_for(300ms);
  killed.proc->Stop(SIGKILL);
  const auto w =
      ctl({"wait", "killed-rollout-1", "--json", "--timeout", "10", "--broker", kBroker});
  EXPECT_EQ(w.status, 3) << w.out << w.err;
  EXPECT_EQ(summaryOf(w.out),
            platform::Json::parse(R"({"expected":3,"ok":1,"failed":0,"noAnswer":0,"notSent":2})"))
      << w.out << w.err;
}

// The results queue deleted under a running tool: it says so at once.
TEST_F(Fleet, ADeletedResultsQueueEndsTheRun) {
  TempDir dir;
  Sender s({"send", "--task", taskFile(dir, "t", "deleted-queue-1", "/bin/sleep", "8"), "--sn",
            sn(2), "--timeout", "60", "--broker", kBroker},
           dir);
  ASSERT_EQ(s.TaskId(), "deleted-queue-1") << s.Err();
  // The id is printed before the run's queue is declared.
  std::string queue, q;
  auto at = std::string::npos;
  for (int i = 0; i < 20 && at == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    q = testsupport::BrokerCtl({"-q", "list_queues", "name"}).out;
    at = q.find("agentctl.deleted-queue-1.");
  }
  ASSERT_NE(at, std::string::npos) << q;
  queue = q.substr(at, q.find('\n', at) - at);
  testsupport::BrokerClient().DeleteQueue(queue);
  EXPECT_EQ(s.Finish(), 2) << s.Out() << s.Err();
  EXPECT_NE(s.Err().find("ended the consumer"), std::string::npos) << s.Err();
}

// Boxes still fetching when counting stops get the archive: the server
// stays up for the task's lifetime.
TEST_F(Fleet, TheArchiveIsServedUntilTheBoxesHaveFetchedIt) {
  TempDir dir;
  testsupport::WriteText(dir / "mark.sh", "#!/bin/sh\necho > /tmp/ctl-fetched\n");
  for (int i = 0; i < 3; ++i) std::remove((*boxes_[i].root / "ctl-fetched").c_str());
  const auto r = ctl({"exec", "--script", dir / "mark.sh", "--group", "pipe1", "--expect", "0",
                      "--lifetime", "2", "--serve", serve(), "--broker", kBroker});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (int i = 0; i < 3; ++i) {
    const std::string mark = *boxes_[i].root / "ctl-fetched";
    for (int t = 0; t < 50 && !std::ifstream(mark).good(); ++t) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(std::ifstream(mark).good()) << sn(i) << "\n" << r.err;
  }
}

// After the Fleet suite its boxes are gone: nobody is heard.
TEST(CtlBroker, FleetSaveKeepsTheListWhenNobodyIsHeard) {
  if (!testsupport::BrokerUp()) GTEST_SKIP() << "no broker";
  TempDir dir;
  testsupport::WriteText(dir / "sns", "A\nB\n");
  const auto r = ctl({"fleet", "--listen", "1", "--save", dir / "sns", "--broker", kBroker});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(testsupport::ReadText(dir / "sns"), "A\nB\n");
}

// Input errors: exit 2 and a one-line reason, nothing sent.
TEST(CtlInput, RefusedWithAReason) {
  TempDir dir;
  testsupport::WriteText(dir / "s.sh", "echo\n");
  testsupport::WriteText(dir / "notjson", "{nope");
  testsupport::WriteText(dir / "array", R"([{"taskId":"a","tag":"t","scriptType":"command"}])");
  testsupport::WriteText(dir / "notag", R"({"taskId":"a","scriptType":"command"})");
  testsupport::WriteText(dir / "range", R"({"tag":"t","scriptType":"command","needReport":200})");
  testsupport::WriteText(dir / "kind", R"({"tag":"t","scriptType":"other"})");
  testsupport::WriteText(dir / "task.json", R"({"tag":"t","scriptType":"command"})");
  // Update packages: one without the agent, one with an agent for this machine.
  std::filesystem::copy_file(testsupport::kBinDir + "/agent.x86", dir / "agent.x86");
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-qj", dir / "x86.zip", dir / "agent.x86"}, {}, 20s).status,
            0);
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-qj", dir / "noagent.zip", dir / "s.sh"}, {}, 20s).status,
            0);
  const std::string unreachable =
      "amqp://guest:guest@127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/";
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"send", "--sn", "A", "--task", dir / "notjson", "--dry-run"}, "is not JSON"},
      {{"send", "--sn", "A", "--task", dir / "array", "--dry-run"}, "not one task message"},
      {{"send", "--sn", "A", "--task", dir / "notag", "--dry-run"}, "no tag"},
      {{"send", "--sn", "A", "--task", dir / "range", "--dry-run"}, "needReport"},
      {{"send", "--sn", "A", "--task", dir / "kind", "--dry-run"}, "scriptType"},
      {{"send", "--sn", "A", "--task", dir / "missing", "--dry-run"}, "cannot read"},
      {{"exec", "--script", dir / "s.sh", "--serve", "127.0.0.1:1", "--dry-run"}, "no target"},
      {{"exec", "--group", "g", "--script", dir / "s.sh", "--serve", "h:1", "--broker",
        unreachable},
       "--expect"},
      {{"exec", "--group", "g", "--batch", "1", "--expect", "1", "--script", dir / "s.sh",
        "--serve", "h:1", "--dry-run"},
       "--batch"},
      {{"exec", "--sn", "A", "--batch", "x%", "--script", dir / "s.sh", "--serve", "h:1",
        "--dry-run"},
       "percentage"},
      {{"exec", "--sn", "a.b", "--script", dir / "s.sh", "--serve", "h:1", "--dry-run"},
       "serial number"},
      {{"exec", "--sn", "A", "--script", dir / "s.sh", "--dry-run"}, "--serve"},
      {{"exec", "--sn", "A", "--script", dir / "s.sh", "--serve", "h:1", "--broker",
        "amqp://nouser/"},
       "--broker"},
      {{"exec", "--sn", "A", "--script", dir / "s.sh", "--serve", "127.0.0.1:0", "--broker",
        unreachable},
       "--serve"},
      {{"exec", "--sn", "A", "--script", dir / "s.sh", "--serve", "0.0.0.0:18080", "--broker",
        unreachable},
       "address the boxes reach"},
      {{"exec", "--sn", "A", "--script", dir / "s.sh", "--serve",
        "127.0.0.1:" + std::to_string(testsupport::UnusedPort()), "--broker", unreachable},
       "cannot reach the broker amqp://guest@127.0.0.1"},
      {{"update", "--sn", "A", "--url", "http://h/p.zip", "--sum", "xyz", "--version", "1",
        "--dry-run"},
       "--sum"},
      {{"wait", "--broker", unreachable}, "taskid"},
      {{"exec", "--sn", "A,B", "--max-failures", "1", "--script", dir / "s.sh", "--serve", "h:1",
        "--dry-run"},
       "--max-failures needs --batch"},
      {{"send", "--group", "g", "--async", "--task", dir / "task.json", "--broker", unreachable},
       "--expect"},
      // wait may name who should answer without the group.
      {{"wait", "T", "--expect", "2", "--broker", unreachable}, "cannot reach the broker"},
      {{"wait", "T", "--broker", "amqps://u@h/", "--cert", dir.path(), "--key", dir / "s.sh"},
       "cannot read"},
      {{"update", "--sn", "A", "--package", dir / "noagent.zip", "--version", "1", "--serve", "h:1",
        "--dry-run"},
       "no agent.x86"},
      {{"update", "--sn", "A", "--package", dir / "x86.zip", "--version", "1", "--serve", "h:1",
        "--dry-run"},
       "built for x86_64"},
      {{"update", "--sn", "A", "--package", dir / "x86.zip", "--version", "1", "--serve", "h:1",
        "--arch", "arm", "--dry-run"},
       "built for x86_64, not arm"},
      {{"frobnicate"}, "see --help"},
  };
  for (const Case& c : cases) {
    const auto r = ctl(c.args, 20s);
    EXPECT_EQ(r.status, 2) << c.reason << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("guest:guest"), std::string::npos) << r.err;  // never the password
  }
}

TEST(CtlInput, DryRunPrintsTheTasksItWouldSend) {
  TempDir dir;
  testsupport::WriteText(dir / "task.json", R"({"tag":"t","scriptType":"command","signal":"x"})");
  const auto r = ctl({"send", "--task", dir / "task.json", "--sn", "A,B", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["sn"], "A");
  EXPECT_EQ(lines[1]["sn"], "B");
  EXPECT_EQ(lines[0]["taskId"].get<std::string>().size(), 36u);  // filled in
  EXPECT_EQ(lines[0]["taskId"], lines[1]["taskId"]);
  const auto u =
      ctl({"update", "--url", "http://h/p.zip", "--sum", "0123456789abcdef0123456789abcdef",
           "--version", "0.0.41", "--force", "--group", "pipe1", "--dry-run"});
  ASSERT_EQ(u.status, 0) << u.err;
  const auto task = jsonLines(u.out).at(0);
  EXPECT_EQ(task["tag"], "agent");
  EXPECT_EQ(task["scriptType"], "system");
  EXPECT_EQ(task["imageUrl"], "http://h/p.zip");
  EXPECT_EQ(task["version"], "0.0.41-force");
}

}  // namespace
}  // namespace agent::ctl
