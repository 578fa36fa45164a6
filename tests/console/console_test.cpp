// agent-console against the real broker, three real agents (as agentctl's
// tests start them), agentctl, and a headless browser for the page.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

namespace agent::console {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testsupport::BackgroundProcess;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string kConsole = testsupport::kBinDir + "/agent-console";
const std::string kCtl = testsupport::kBinDir + "/agentctl";
const std::string kBroker = "amqp://guest:guest@127.0.0.1:5672/";

// Waits up to `limit` for check to hold.
bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return check();
}

// One console process on a data directory of its own.
class Console {
 public:
  explicit Console(const std::string& data, const std::string& queue)
      : data_(data), queue_(queue), port_(testsupport::UnusedPort()) {
    Start();
  }
  void Start() {
    proc_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kConsole, "--broker", kBroker, "--data", data_, "--listen",
                                 "127.0.0.1:" + std::to_string(port_), "--queue", queue_,
                                 "--offline-after", "30"},
        "");
    ready_ = eventually([&] {
      auto s = Get("/api/stats");
      return s.is_object() && s["intake"]["connected"] == true;
    });
  }
  void Kill() { proc_.reset(); }
  bool Ready() const { return ready_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Result Raw(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2);
    return c.Get(path);
  }
  // The JSON answer, or null.
  Json Get(const std::string& path) const {
    auto r = Raw(path);
    if (!r || r->status != 200) return nullptr;
    auto v = platform::ParseJson(r->body);
    return v ? *v : Json();
  }

 private:
  std::string data_, queue_;
  int port_;
  bool ready_ = false;
  std::unique_ptr<BackgroundProcess> proc_;
};

struct Box {
  std::unique_ptr<TempDir> root;
  std::unique_ptr<BackgroundProcess> proc;
  std::string sn;
};

class ConsoleFleet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::BrokerUp()) return;
    data_ = std::make_unique<TempDir>();
    console_ = std::make_unique<Console>(*data_ / "db", "agent.console.test");
    for (int i = 0; i < 3; ++i) {
      Box b;
      b.root = std::make_unique<TempDir>();
      testsupport::MakeWorkDir(
          b.root->path(), {"prod", testsupport::WorkerYaml("/tmp", {{"heart.time", "2"}}), ""});
      b.proc = std::make_unique<BackgroundProcess>(
          std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "--kill-child",
                                   "--mount-proc", "/bin/sh", "-c",
                                   "mount --bind \"$0\" /tmp && cd /tmp/agent-new && "
                                   "exec ./agent.x86 -B prod",
                                   b.root->path()},
          "");
      boxes_.push_back(std::move(b));
    }
    eventually([] {
      for (Box& b : boxes_) {
        if (b.sn.empty() && std::ifstream(*b.root / "sn").good()) {
          b.sn = testsupport::ReadText(*b.root / "sn");
          while (!b.sn.empty() && (b.sn.back() == '\n' || b.sn.back() == ' ')) b.sn.pop_back();
        }
        if (b.sn.empty()) return false;
      }
      const auto q = testsupport::BrokerCtl({"-q", "list_queues", "name", "consumers"}).out;
      for (Box& b : boxes_) {
        if (q.find(b.sn + ".agent.publish.system\t1") == std::string::npos) return false;
      }
      return true;
    });
  }
  static void TearDownTestSuite() {
    boxes_.clear();
    console_.reset();
    data_.reset();
  }
  void SetUp() override {
    if (!testsupport::BrokerUp()) GTEST_SKIP() << "no broker";
    ASSERT_TRUE(console_->Ready()) << "the console did not start";
    for (const Box& b : boxes_) ASSERT_FALSE(b.sn.empty()) << "a box did not start";
  }
  static std::string sn(int i) { return boxes_[static_cast<std::size_t>(i)].sn; }
  static Console& console() { return *console_; }
  // Every box listed with its version: the version reports are in.
  static bool allKnown() {
    for (int i = 0; i < 3; ++i) {
      auto b = console().Get("/api/boxes/" + sn(i));
      if (!b.is_object() || b["version"] == "" || b["online"] != true) return false;
    }
    return true;
  }

  static std::vector<Box> boxes_;
  static std::unique_ptr<TempDir> data_;
  static std::unique_ptr<Console> console_;
};

std::vector<Box> ConsoleFleet::boxes_;
std::unique_ptr<TempDir> ConsoleFleet::data_;
std::unique_ptr<Console> ConsoleFleet::console_;

TEST_F(ConsoleFleet, TheInventoryListsTheBoxesAndFilters) {
  ASSERT_TRUE(eventually(allKnown)) << console().Get("/api/boxes").dump();
  const Json one = console().Get("/api/boxes/" + sn(0));
  for (const char* key : {"sn", "vendor", "organization", "pipe", "mode", "version", "lastSeen"}) {
    EXPECT_TRUE(one[key].is_string()) << key << ": " << one.dump();
  }
  EXPECT_TRUE(one["lastSeen"].get<std::string>().ends_with("Z")) << one.dump();
  EXPECT_TRUE(one["events"].is_array() && one["tasks"].is_array()) << one.dump();
  const std::string version = one["version"];
  const std::string pipe = one["pipe"];

  // Filters and paging: query in, how many match and how many come back.
  struct Case {
    std::string query;
    std::int64_t total, rows;
  };
  const std::vector<Case> cases = {
      {"limit=100&online=true&q=" + sn(0), 1, 1},
      {"limit=100&online=false&q=" + sn(0), 0, 0},
      {"limit=100&version=" + version + "&q=" + sn(1), 1, 1},
      {"limit=100&pipe=" + pipe + "&q=" + sn(2), 1, 1},
      {"limit=100&pipe=no-such-pipe", 0, 0},
      {"limit=1&offset=0&q=" + sn(0).substr(0, sn(0).size() - 1), -1, 1},
  };
  for (const Case& c : cases) {
    const Json r = console().Get("/api/boxes?" + c.query);
    ASSERT_TRUE(r.is_object()) << c.query;
    if (c.total >= 0) {
      EXPECT_EQ(r["total"], c.total) << c.query << ": " << r.dump();
    }
    EXPECT_EQ(r["boxes"].size(), static_cast<std::size_t>(c.rows)) << c.query;
  }
  // Wrong requests are refused with a reason, unknown things are 404, all as JSON.
  for (const auto& [path, status] : {std::pair{"/api/boxes?limit=0", 400},
                                     {"/api/boxes?online=maybe", 400},
                                     {"/api/boxes?sort=nonsense", 400},
                                     {"/api/boxes/NO-SUCH-BOX", 404},
                                     {"/api/tasks/no-such-task", 404},
                                     {"/api/stats", 200}}) {
    auto r = console().Raw(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, status) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8") << path;
    EXPECT_TRUE(platform::ParseJson(r->body)) << path;
  }
  auto m = console().Raw("/metrics");
  ASSERT_TRUE(m && m->status == 200);
  for (const char* line : {"console_boxes{state=\"online\"}", "console_boxes_by_version{version=",
                           "console_reports_ingested_total{type=\"heartbeat\"}",
                           "console_intake_lag_seconds ", "process_resident_memory_bytes "}) {
    EXPECT_NE(m->body.find(line), std::string::npos) << line << "\n" << m->body;
  }
}

TEST_F(ConsoleFleet, BadReportsAreCountedAndDropped) {
  testsupport::BrokerClient c;
  const Json before = console().Get("/api/stats")["intake"]["dropped"];
  auto count = [](const Json& d, const char* k) {
    return d.is_object() && d.contains(k) ? d[k].get<std::int64_t>() : 0;
  };
  // Each of these is dropped for its reason; the good report after them is stored.
  c.Publish("agent", "agent.report.init", "not json at all");
  c.Publish("agent", "agent.report.init", "[1,2,3]");
  c.Publish("agent", "agent.report.init", std::string(5 << 20, 'x'));
  c.Publish("agent", "agent.report.init", R"({"Sn":"two words"})");
  c.Publish("agent", "BAD-SN.agent.publish.command.report",
            R"({"sn":"OTHER","taskId":"t","status":1})");
  c.Publish("agent.heart.exchange", "agent.heart", "");
  c.Publish("", "agent.console.test", R"({"Sn":"X"})");  // straight to the queue
  c.Publish("agent", "agent.report.init", R"({"Sn":"AFTER-THE-BAD-ONES","Version":"9"})");
  ASSERT_TRUE(
      eventually([&] { return console().Get("/api/boxes/AFTER-THE-BAD-ONES").is_object(); }));
  const Json after = console().Get("/api/stats")["intake"]["dropped"];
  EXPECT_EQ(count(after, "not_json") - count(before, "not_json"), 2) << after.dump();
  EXPECT_EQ(count(after, "huge") - count(before, "huge"), 1) << after.dump();
  EXPECT_EQ(count(after, "malformed") - count(before, "malformed"), 3) << after.dump();
  EXPECT_EQ(count(after, "unknown_key") - count(before, "unknown_key"), 1) << after.dump();
  // Nothing stays unacknowledged on the queue.
  EXPECT_TRUE(eventually([] {
    const auto q = testsupport::BrokerCtl({"-q", "list_queues", "name", "messages"}).out;
    return q.find("agent.console.test\t0") != std::string::npos;
  }));
}

TEST_F(ConsoleFleet, KilledAndRestartedWhileBoxesReportItLosesNothing) {
  TempDir d;
  Console other(d / "db", "agent.console.restart");
  ASSERT_TRUE(other.Ready());
  testsupport::BrokerClient c;
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string name = fmt::format("R-{:05}", i);
      c.Publish("agent", "agent.report.init", R"({"Sn":")" + name + R"(","Version":"1.0"})");
      c.Publish("agent.heart.exchange", "agent.heart", name);
    }
  };
  publish(0, 3000);
  other.Kill();  // SIGKILL, most likely with a batch taken and not yet acknowledged
  publish(3000, 6000);
  other.Start();
  ASSERT_TRUE(other.Ready());
  EXPECT_TRUE(eventually([&] {
    const Json r = other.Get("/api/boxes?limit=1&q=R-&online=true&version=1.0");
    return r.is_object() && r["total"] == 6000;
  })) << other.Get("/api/boxes?limit=1&q=R-").dump();
  // The real boxes went on reporting meanwhile.
  EXPECT_TRUE(eventually([&] { return other.Get("/api/boxes/" + sn(0))["online"] == true; }));
  testsupport::BrokerCtl({"-q", "delete_queue", "agent.console.restart"});
}

TEST_F(ConsoleFleet, TheBrowserFindsTheBoxesATaskAndShowsMarkupAsText) {
  for (const char* f : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    if (!std::ifstream(f).good()) GTEST_SKIP() << f << " is not installed (scripts/setup.sh)";
  }
  ASSERT_TRUE(eventually(allKnown));
  TempDir d;
  testsupport::WriteText(d / "hello.sh", "#!/bin/sh\necho \"hello $1\"\n");
  const RunResult sent =
      RunProgram({kCtl, "exec", "--broker", kBroker, "--sn", sn(0) + "," + sn(1) + "," + sn(2),
                  "--script", d / "hello.sh", "--serve",
                  "127.0.0.1:" + std::to_string(testsupport::UnusedPort()), "--json"},
                 {}, 90s);
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  std::string taskId;
  for (std::size_t at = 0; (at = sent.out.find("\"taskId\":\"", at)) != std::string::npos;) {
    at += 10;
    taskId = sent.out.substr(at, sent.out.find('"', at) - at);
  }
  ASSERT_FALSE(taskId.empty()) << sent.out;
  ASSERT_TRUE(eventually([&] {
    return console().Get("/api/tasks/" + taskId)["summary"]["ok"] == 3;
  })) << console().Get("/api/tasks/" + taskId).dump();

  // A box whose serial, version and output are markup and script.
  const std::string xss = "<script>pwned=1</script>";  // one word of a routing key: no dots
  testsupport::BrokerClient c;
  c.Publish("agent", "agent.report.init",
            Json({{"Sn", xss}, {"Version", "<img src=x onerror=pwned=2>"}}).dump());
  c.Publish("agent", xss + ".agent.publish.command.report",
            Json({{"sn", xss},
                  {"taskId", "markup-task"},
                  {"status", 1},
                  {"result", "<b>bold</b><script>pwned=3</script>"}})
                .dump());
  ASSERT_TRUE(eventually([&] { return console().Get("/api/tasks/markup-task").is_object(); }));

  const RunResult r =
      RunProgram({"/usr/bin/python3", testsupport::kSourceDir + "/tests/console/browser.py",
                  console().Url(), sn(0) + "," + sn(1) + "," + sn(2), taskId, xss, "markup-task"},
                 {}, 240s);
  if (r.err.find("No module named 'selenium'") != std::string::npos) {
    GTEST_SKIP() << "python3-selenium is not installed (scripts/setup.sh)";
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// agentctl tells the console what it sent (here a group task, whose reports
// carry their serial in the routing key only), and reads the inventory and
// the task list back from it.
TEST_F(ConsoleFleet, AgentctlTellsTheConsoleWhatItSentAndReadsItBack) {
  ASSERT_TRUE(eventually(allKnown));
  const std::string pipe = console().Get("/api/boxes/" + sn(0))["pipe"];
  TempDir d;
  testsupport::WriteText(d / "hi.sh", "#!/bin/sh\necho hi\n");
  const RunResult sent = RunProgram({kCtl, "exec", "--broker", kBroker, "--group", pipe, "--expect",
                                     "3", "--lifetime", "10", "--script", d / "hi.sh", "--serve",
                                     "127.0.0.1:" + std::to_string(testsupport::UnusedPort())},
                                    {}, 90s);
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  const auto at = sent.err.find("task ");
  ASSERT_NE(at, std::string::npos) << sent.err;
  const std::string taskId = sent.err.substr(at + 5, 36);
  Json task;
  ASSERT_TRUE(eventually([&] {
    task = console().Get("/api/tasks/" + taskId);
    return task.is_object() && task["summary"]["ok"] == 3;
  })) << task.dump();
  EXPECT_EQ(task["summary"], Json::parse(R"({"expected":3,"ok":3,"failed":0,"noAnswer":0,)"
                                         R"("notSent":0})"));
  EXPECT_EQ(task["kind"], "exec");
  EXPECT_EQ(task["group"], pipe);
  for (const Json& r : task["results"]) {
    EXPECT_EQ(r["output"], "hi\n") << r.dump();
    EXPECT_EQ(r["exitCode"], 0) << r.dump();
  }

  const RunResult fleet = RunProgram(
      {kCtl, "fleet", "--console", console().Url(), "--json", "--save", d / "sns"}, {}, 30s);
  ASSERT_EQ(fleet.status, 0) << fleet.err;
  const std::string saved = testsupport::ReadText(d / "sns");
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(fleet.out.find("{\"sn\":\"" + sn(i) + "\",\"groups\":["), std::string::npos)
        << fleet.out;
    EXPECT_NE(saved.find(sn(i) + "\n"), std::string::npos) << saved;
  }
  const RunResult tasks =
      RunProgram({kCtl, "tasks", "--console", console().Url(), "--json"}, {}, 30s);
  ASSERT_EQ(tasks.status, 0) << tasks.err;
  EXPECT_NE(tasks.out.find("\"taskId\":\"" + taskId + "\",\"kind\":\"exec\""), std::string::npos)
      << tasks.out;
  const RunResult nowhere = RunProgram(
      {kCtl, "tasks", "--console", "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort())},
      {}, 30s);
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_NE(nowhere.err.find("cannot reach the console"), std::string::npos) << nowhere.err;
}

// A console off loopback: refused without TLS and a token; with them, the
// API wants the token and the page trades it for a cookie the browser keeps
// to itself.
TEST(ConsoleSecurity, OffLoopbackItNeedsTlsAndAToken) {
  TempDir d;
  const std::string cert = d / "cert.pem", key = d / "key.pem", token = d / "token";
  ASSERT_EQ(RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=console"})
                .status,
            0);
  testsupport::WriteText(token, "0123456789abcdef0123456789abcdef\n");
  testsupport::WriteText(d / "short", "abc\n");
  const int port = testsupport::UnusedPort();
  const std::string listen = "0.0.0.0:" + std::to_string(port);
  std::vector<std::string> base = {kConsole, "--broker", kBroker, "--data", d / "db"};
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> refused = {
      {{"--listen", listen}, "needs --tls-cert, --tls-key and --token-file"},
      {{"--listen", listen, "--tls-cert", cert, "--tls-key", key}, "needs --tls-cert"},
      {{"--listen", listen, "--token-file", token}, "needs --tls-cert"},
      {{"--listen", listen, "--tls-cert", cert, "--token-file", token}, "go together"},
      {{"--listen", listen, "--tls-cert", key, "--tls-key", cert, "--token-file", token},
       "cannot use the TLS certificate"},
      {{"--listen", listen, "--tls-cert", cert, "--tls-key", key, "--token-file", d / "short"},
       "shorter than 16"},
      {{"--listen", "127.0.0.1:http"}, "bad port"},
      {{"--listen", "127.0.0.1:1", "--offline-after", "0"}, "--offline-after"},
  };
  for (const Case& c : refused) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram(argv, {}, 20s);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  std::vector<std::string> argv = base;
  argv.insert(argv.end(),
              {"--listen", listen, "--tls-cert", cert, "--tls-key", key, "--token-file", token});
  BackgroundProcess console(argv, "");
  httplib::SSLClient https("127.0.0.1", port);
  https.enable_server_certificate_verification(false);
  https.set_connection_timeout(2);
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(https.Get("/api/stats")); }, 20s));
  EXPECT_EQ(https.Get("/api/stats")->status, 401);
  EXPECT_EQ(https.Get("/metrics")->status, 401);
  EXPECT_EQ(https.Get("/api/stats", {{"Authorization", "Bearer wrong-token-wrong-token"}})->status,
            401);
  EXPECT_EQ(https.Get("/api/stats", {{"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}})
                ->status,
            200);
  auto page = https.Get("/boxes");
  EXPECT_EQ(page->status, 401);
  EXPECT_NE(page->body.find("action=\"/login\""), std::string::npos);
  EXPECT_EQ(https.Post("/login", "token=nope", "application/x-www-form-urlencoded")->status, 401);
  auto in = https.Post("/login", "token=0123456789abcdef0123456789abcdef",
                       "application/x-www-form-urlencoded");
  ASSERT_EQ(in->status, 303);
  const std::string cookie = in->get_header_value("Set-Cookie");
  for (const char* attr : {"Secure", "HttpOnly", "SameSite=Strict", "Path=/"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << cookie;
  }
  const std::string pair = cookie.substr(0, cookie.find(';'));
  auto inside = https.Get("/tasks", {{"Cookie", pair}});
  EXPECT_EQ(inside->status, 200);
  EXPECT_NE(inside->body.find("/static/app.js"), std::string::npos);
  EXPECT_NE(inside->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  // Plain HTTP on the same port gets nowhere.
  httplib::Client plain("127.0.0.1", port);
  plain.set_connection_timeout(2);
  auto r = plain.Get("/api/stats");
  EXPECT_TRUE(!r || r->status != 200);
}

}  // namespace
}  // namespace agent::console
