// The daemon: its pure helpers in-process, and the daemon itself in a PID
// namespace with a private /tmp (daemon_harness), supervising small shell
// scripts that stand in for the worker and the plugins.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "main/daemon.hpp"
#include "msgq/local_message.hpp"
#include "platform/files.hpp"
#include "platform/proc_table.hpp"
#include "platform/unix_socket.hpp"
#include "publish/download.hpp"
#include "report/lifecycle.hpp"
#include "report/state.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_server.hpp"

namespace agent::main {
namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(platform::FileExists(path) ? ReadText(path) : "");
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- pure helpers ----

TEST(DaemonHelpers, CommandLineMatchesWholeArgumentsLiterally) {
  struct Case {
    std::vector<std::string> argv;
    bool match;
  };
  const std::vector<Case> cases = {
      {{"/w/agent.x86", "-B", "prod"}, true},
      {{"agent.x86", "-B", "prod"}, true},
      {{"/bin/sh", "/w/agent.x86", "-B", "prod"}, true},
      {{"/w/agent.x86", "-D", "prod"}, false},
      {{"/w/agent.x86.bak", "-B", "prod"}, false},
      {{"/w/myagent.x86", "-B", "prod"}, false},
      {{"/w/agentXx86", "-B", "prod"}, false},  // "." is no pattern
      {{"/w/agent.x86", "-Bx"}, false},
      {{"/w/agent.x86 -B"}, false},  // one argument holding both words is not two
      {{"/w/agent.x86"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += "[" + a + "]";
    EXPECT_EQ(CommandLineHas(c.argv, "agent.x86 -B"), c.match) << shown;
  }
  EXPECT_FALSE(CommandLineHas({"/w/agent.x86", "-B"}, ""));
}

TEST(DaemonHelpers, VersionsThatNameAFileBesideTheExecutable) {
  for (const std::string v : {"0.0.41", "1", "v2-beta", ".hidden"})
    EXPECT_TRUE(SafeVersion(v)) << v;
  for (const std::string& v :
       std::vector<std::string>{"../x", "a/b", "/etc/passwd", "..", std::string("a\0b", 3), "bak"})
    EXPECT_FALSE(SafeVersion(v)) << v;
}

TEST(DaemonHelpers, UptimeIsTheFirstFieldOrZero) {
  TempDir tmp;
  const std::string saved = report::UptimeFile;
  report::UptimeFile = tmp / "uptime";
  const std::vector<std::pair<std::string, double>> cases = {
      {"100.25 350.10\n", 100.25}, {"12\n", 12}, {"abc 1\n", 0}, {"", 0}, {"1x 2", 0}};
  for (const auto& [text, want] : cases) {
    WriteText(report::UptimeFile, text);
    EXPECT_DOUBLE_EQ(report::getOsRunTime(), want) << text;
  }
  report::UptimeFile = tmp / "missing";
  EXPECT_EQ(report::getOsRunTime(), 0);
  report::UptimeFile = saved;
}

TEST(DaemonHelpers, CopyFileReplacesARunningExecutableWhole) {
  TempDir tmp;
  const std::string running = tmp / "prog";
  std::filesystem::copy_file("/bin/sleep", running);
  BackgroundProcess proc({running, "30"}, tmp.path());
  WriteText(tmp / "new", "#!/bin/sh\necho new\n");
  copyFile(tmp / "new", running);
  EXPECT_EQ(ReadText(running), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::stat(running.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0100, 0100u);
  // An unreadable source leaves the destination as it was; no temporary file stays.
  copyFile(tmp / "missing", running);
  EXPECT_EQ(ReadText(running), "#!/bin/sh\necho new\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// ---- the daemon process ----

// The harness needs PID and mount namespaces (root, and a container that
// allows them); without them the process tests are skipped.
bool namespacesAvailable() {
  static const bool ok = [] {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "ptmp");
    const auto r = testsupport::RunProgram(
        {DAEMON_HARNESS, tmp.path(), tmp / "ptmp", tmp / "uptime", "1", "-", "--", tmp / "x"});
    return r.status == 0;
  }();
  return ok;
}

// A stand-in worker: records each start ("<tag> <ns pid>") in starts, and
// keeps running for the start numbers listed in stay (all when empty).
std::string workerScript(const std::string& work, const std::string& tag,
                         const std::string& stayCondition = "true") {
  return "#!/bin/sh\n"
         "echo \"" +
         tag + " $$\" >> " + work +
         "/starts\n"
         "n=$(wc -l < " +
         work +
         "/starts)\n"
         "if " +
         stayCondition +
         "; then while :; do sleep 0.05; done; fi\n"
         "exit 0\n";
}

class Daemon {
 public:
  explicit Daemon(std::string workerTag = "v1", std::string stay = "true")
      : work_(testsupport::MakeWorkDir(root_.path(),
                                       {"prod", testsupport::WorkerYaml(root_.path()), ""})) {
    std::filesystem::create_directories(priv());
    WriteText(uptime(), "600.00 1.00\n");
    setWorker(workerScript(work_, workerTag, stay));
  }
  ~Daemon() { unmount(); }

  void setWorker(const std::string& script) {
    WriteText(work_ + "/agent.x86.new", script);
    ::chmod((work_ + "/agent.x86.new").c_str(), 0755);
    std::filesystem::rename(work_ + "/agent.x86.new", work_ + "/agent.x86");
  }

  void start(double speed = 20, const std::string& crashStep = "-") {
    proc_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{DAEMON_HARNESS, root_.path(), priv(), uptime(),
                                 std::to_string(speed), crashStep, "--", work_ + "/agent.x86", "-D",
                                 "prod"},
        root_.path());
    ASSERT_TRUE(waitFor([&] { return platform::FileExists(priv() + "/agentDeamon.sock"); }))
        << log();
  }

  // Sends one local message to the daemon socket.
  void send(int type, const std::string& body) {
    ASSERT_FALSE(msgq::MsgSnd(priv() + "/agentDeamon.sock", type, body));
  }

  // Asks for the start status (253) and returns the type-240 body; nothing
  // when the daemon is not listening or does not answer within 5 s.
  std::optional<std::string> status() {
    const std::string sock = priv() + "/agent.sock";
    (void)platform::RemoveFile(sock);
    auto listener = platform::UnixListen(sock);
    if (!listener) return std::nullopt;
    if (msgq::MsgSnd(priv() + "/agentDeamon.sock", 253, R"({"Agent":"1"})")) return std::nullopt;
    pollfd pfd{listener->get(), POLLIN, 0};
    if (::poll(&pfd, 1, 5000) != 1) return std::nullopt;
    auto conn = platform::UnixAccept(listener->get());
    (void)platform::RemoveFile(sock);
    if (!conn) return std::nullopt;
    auto m = msgq::MsgRcv(conn->get());
    if (!m || m->MsgType != 240) return std::nullopt;
    return m->MsgBody;
  }

  // Polls the status until it holds `want` (the current worker may have just started).
  std::string statusHolding(const std::string& want) {
    std::string last;
    waitFor([&] {
      auto s = status();
      if (s) last = *s;
      return last.find(want) != std::string::npos;
    });
    return last;
  }

  std::size_t starts() const { return lines(work_ + "/starts").size(); }
  bool waitStarts(std::size_t n) {
    return waitFor([&] { return starts() >= n; });
  }

  // Outer pids of the running stand-in workers.
  std::vector<pid_t> workers() const {
    std::vector<pid_t> out;
    for (const auto& p : platform::ListProcesses()) {
      if (platform::HasArgument(p, work_ + "/agent.x86") && platform::HasArgument(p, "-B"))
        out.push_back(p.pid);
    }
    return out;
  }
  void killWorkers(int sig = SIGKILL) {
    for (pid_t p : workers()) ::kill(p, sig);
  }

  int stop(int sig) { return proc_->Stop(sig); }
  void signal(int sig) { ::kill(proc_->Pid(), sig); }

  std::string log() const {
    const std::string f = root_.path() + "/daemon.log";
    return platform::FileExists(f) ? ReadText(f) : "";
  }
  std::string priv() const { return root_.path() + "/ptmp"; }
  std::string uptime() const { return root_.path() + "/uptime"; }
  const std::string& work() const { return work_; }
  const std::string& root() const { return root_.path(); }

  // A bind mount made before the start (and so inside the daemon's view too).
  void bind(const std::string& from, const std::string& to) {
    ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounts_.push_back(to);
  }

 private:
  void unmount() {
    proc_.reset();
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }
  TempDir root_;
  std::string work_;
  std::unique_ptr<BackgroundProcess> proc_;
  std::vector<std::string> mounts_;
};

TEST(DaemonSupervision, StartStatusesByUptimeAndThe30thStartPutsTheBackupBack) {
  if (!namespacesAvailable()) GTEST_SKIP() << "no PID/mount namespaces";
  // Starts 1 and 2 keep running until the test ends them; 3 to 29 exit at once.
  Daemon d("v1", "[ $n -le 2 ] || [ $n -ge 30 ]");
  WriteText(d.uptime(), "100.50 1.00\n");
  const std::string original = ReadText(d.work() + "/agent.x86");
  d.start();
  ASSERT_TRUE(d.waitStarts(1));
  EXPECT_EQ(d.statusHolding("Agent"), R"({"Agent":"0"})");
  EXPECT_TRUE(platform::FileExists(d.work() + "/agent.x86.bak"));
  EXPECT_EQ(ReadText(d.work() + "/agent.x86.bak"), original);

  WriteText(d.uptime(), "600.00 1.00\n");
  d.killWorkers();
  ASSERT_TRUE(d.waitStarts(2));
  EXPECT_EQ(d.statusHolding(R"("3")"), R"({"Agent":"3"})");

  // A changed executable whose workers keep dying: the 30th start brings the backup back.
  std::string changed = original + "# changed\n";
  d.setWorker(changed);
  d.killWorkers();
  ASSERT_TRUE(d.waitStarts(30)) << d.starts();
  EXPECT_EQ(d.statusHolding(R"("4")"), R"({"Agent":"4"})");
  EXPECT_EQ(ReadText(d.work() + "/agent.x86"), original);
  const std::string log = d.log();
  EXPECT_EQ(countOf(log, "agent restart ! !"), 30u);
  EXPECT_EQ(countOf(log, R"("msg":"[exit status 0]")"), 27u) << log;
  EXPECT_EQ(countOf(log, R"("msg":"[signal: killed]")"), 2u);
  EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST(DaemonSupervision, MissingExecutableIsRestoredAtThe30thAttempt) {
  if (!namespacesAvailable()) GTEST_SKIP() << "no PID/mount namespaces";
  Daemon d("v1", "[ $n -ge 1 ]");
  const std::string original = ReadText(d.work() + "/agent.x86");
  d.start();
  ASSERT_TRUE(d.waitStarts(1));
  ASSERT_EQ(::unlink((d.work() + "/agent.x86").c_str()), 0);
  d.killWorkers();
  ASSERT_TRUE(d.waitStarts(2)) << d.log();
  EXPECT_EQ(ReadText(d.work() + "/agent.x86"), original);
  // Starts 2 to 29 failed, one error record each; the 30th restored the file.
  EXPECT_EQ(countOf(d.log(), "No such file or directory"), 29u) << d.log();
  EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST(DaemonRelay, AnswersTablesOtherTypesAndStop) {
  if (!namespacesAvailable()) GTEST_SKIP() << "no PID/mount namespaces";
  // The first worker starts two plugins that note their SIGTERM in "termed".
  Daemon d;
  const std::string w = d.work();
  // A plugin: its own command line (not the worker's), noting SIGTERM.
  const auto plugin = [&](const std::string& name) {
    return "  sh -c \"trap 'echo " + name + " >> " + w +
           "/termed; exit 0' TERM; while :; do sleep 0.05; done\" &\n  echo $! >> " + w + "/pids\n";
  };
  d.setWorker("#!/bin/sh\necho \"v1 $$\" >> " + w + "/starts\nif [ ! -f " + w + "/pids ]; then\n" +
              plugin("P1") + plugin("P2") + "fi\nwhile :; do sleep 0.05; done\n");
  d.start(1);
  ASSERT_TRUE(waitFor([&] { return lines(w + "/pids").size() == 2; }));
  const auto pids = lines(w + "/pids");

  // No report socket: three attempts 1 s apart, then one drop record.
  d.send(253, R"({"Agent":"1"})");
  ASSERT_TRUE(waitFor(
      [&] { return d.log().find("send to agent 3 times failed,drop it!") != std::string::npos; }));
  EXPECT_EQ(countOf(d.log(), "fail to MsgSnd["), 3u);
  // Two answers to two requests, the same record.
  EXPECT_EQ(d.status(), d.status());

  d.send(7, R"({"x":1})");
  ASSERT_TRUE(waitFor([&] { return d.log().find("to default msg ") != std::string::npos; }));
  EXPECT_EQ(countOf(d.log(), "to default msg "), 1u);

  // Two tables: only the later one is acted on, and only its non-zero pids.
  d.send(254, R"({"a":{"Status":1,"Pid":)" + pids[0] + "}}");
  d.send(254, R"({"b":{"Status":0,"Pid":)" + pids[1] + R"(},"c":{"Status":1,"Pid":0}})");
  ASSERT_TRUE(waitFor([&] { return countOf(d.log(), "recv msg ") >= 6; }));
  d.killWorkers();
  ASSERT_TRUE(d.waitStarts(2));
  EXPECT_TRUE(waitFor([&] { return lines(w + "/termed") == std::vector<std::string>{"P2"}; }));
  EXPECT_EQ(countOf(d.log(), R"("msg":"kill[)"), 1u) << d.log();

  // SIGTERM: the worker and the plugins of the last table stopped, status 0.
  d.send(254, R"({"a":{"Status":1,"Pid":)" + pids[0] + "}}");
  ASSERT_TRUE(waitFor([&] { return countOf(d.log(), "recv msg ") >= 7; }));
  const auto worker = d.workers();
  ASSERT_EQ(worker.size(), 1u);
  EXPECT_EQ(d.stop(SIGTERM), 0);
  // The namespace ends with the daemon, so the plugin may not get to note it: the record shows it.
  EXPECT_NE(d.log().find(R"("msg":"kill[)" + pids[0] + "]"), std::string::npos) << d.log();
  EXPECT_NE(d.log().find("D Recv signal:[Terminated]"), std::string::npos);
}

// The built agent as the worker, on the real broker.
TEST(DaemonWithWorker, WorkerStoppedBySignalIsReplaced) {
  if (!namespacesAvailable()) GTEST_SKIP() << "no PID/mount namespaces";
  if (!testsupport::BrokerUp()) GTEST_SKIP() << "broker not running";
  Daemon d;
  std::filesystem::copy_file(testsupport::kBinDir + "/agent.x86", d.work() + "/agent.x86",
                             std::filesystem::copy_options::overwrite_existing);
  testsupport::BrokerClient client;
  const std::string lifecycle = client.TempQueue("agent", "agent.report.error");
  d.start(1);
  ASSERT_TRUE(waitFor([&] { return platform::FileExists(d.root() + "/sn"); }));
  const std::string queue = ReadText(d.root() + "/sn") + ".agent.publish.system";
  const auto consumed = [&] {
    const auto r = testsupport::BrokerCtl({"-q", "-s", "list_queues", "name", "consumers"});
    return r.out.find(queue + "\t1") != std::string::npos;
  };
  ASSERT_TRUE(waitFor(consumed, 30s)) << d.log();
  // The worker asked for its start status.
  EXPECT_TRUE(waitFor([&] { return d.log().find("=== 253]") != std::string::npos; })) << d.log();
  const auto first = d.workers();
  ASSERT_EQ(first.size(), 1u);
  ::kill(first[0], SIGTERM);
  ASSERT_TRUE(waitFor([&] { return countOf(d.log(), "Process PID") == 2; }, 30s)) << d.log();
  EXPECT_NE(d.log().find(R"("msg":"[exit status 0]")"), std::string::npos) << d.log();
  ASSERT_TRUE(waitFor([&] { return consumed() && d.workers().size() == 1; }, 30s));
  EXPECT_NE(d.workers()[0], first[0]);
  // Each worker reported the daemon's start status: a restart ("3", with a time stamp).
  const std::string sn = ReadText(d.root() + "/sn");
  std::size_t restarts = 0;
  for (const auto& m : client.Drain(lifecycle, 3s)) {
    if (m.body.find(sn) != std::string::npos && m.body.find("TimeStamp") != std::string::npos)
      ++restarts;
  }
  EXPECT_EQ(restarts, 2u);
  EXPECT_EQ(d.stop(SIGTERM), 0);
  client.DeleteQueue(queue);
}

// ---- self-update ----

struct Package {
  bool withExecutable = true;
  bool withConfig = true;
};

class UpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!namespacesAvailable()) GTEST_SKIP() << "no PID/mount namespaces";
    std::filesystem::create_directories(files_.path());
    v2_ = workerScript(d_.work(), "v2");
  }
  // Serves a package and returns its update message.
  std::string message(const Package& p, const std::string& version = R"("0.0.41")",
                      bool wrongSum = false) {
    std::vector<testsupport::ZipEntry> entries;
    if (p.withExecutable) entries.push_back({"agent.x86", v2_, 0755});
    if (p.withConfig) entries.push_back({"config/extra.yaml", "k: v\n", 0644});
    const std::string zip = files_ / "pkg.zip";
    testsupport::MakeZip(zip, entries);
    std::string sum = publish::Md5SumFile(zip).Value();
    if (wrongSum) sum = std::string(32, '0');
    std::string msg = R"({"fanout":"f1","imageSum":")" + sum + R"(","imageUrl":")" +
                      server_.Url("pkg.zip") + R"(","tag":"agent","taskId":"t1")";
    if (!version.empty()) msg += R"(,"version":)" + version;
    return msg + "}";
  }
  void expectRolledBack() {
    EXPECT_EQ(ReadText(d_.work() + "/agent.x86"), v1_);
    for (const auto& e : std::filesystem::directory_iterator(d_.work())) {
      EXPECT_EQ(e.path().filename().string().rfind("agent.x86.0", 0), std::string::npos)
          << e.path();
    }
  }

  Daemon d_;
  std::string v1_ = ReadText(d_.work() + "/agent.x86");
  std::string v2_;
  TempDir files_;
  testsupport::HttpServer server_{files_.path()};
};

TEST_F(UpdateTest, SuccessSwapsExecutableAndConfiguration) {
  d_.start();
  ASSERT_TRUE(d_.waitStarts(1));
  d_.send(255, message({}));
  ASSERT_TRUE(d_.waitStarts(2)) << d_.log();
  EXPECT_EQ(lines(d_.work() + "/starts").back().rfind("v2 ", 0), 0u);
  const std::string st = d_.statusHolding(R"("Agent")");
  EXPECT_EQ(st, R"({"Agent":"1","fanout":"f1","imageSum":")" +
                    publish::Md5SumFile(files_ / "pkg.zip").Value() + R"(","imageUrl":")" +
                    server_.Url("pkg.zip") +
                    R"(","tag":"agent","taskId":"t1","version":"0.0.41"})");
  EXPECT_EQ(ReadText(d_.work() + "/agent.x86"), v2_);
  struct stat s {};
  ASSERT_EQ(::stat((d_.work() + "/agent.x86").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0775u);
  EXPECT_FALSE(platform::FileExists(d_.work() + "/agent.x86.0.0.41"));
  EXPECT_FALSE(platform::FileExists(d_.work() + "/backup/config"));
  EXPECT_EQ(ReadText(d_.work() + "/config/extra.yaml"), "k: v\n");
  // The backup is still the executable the daemon started with.
  EXPECT_EQ(ReadText(d_.work() + "/agent.x86.bak"), v1_);
  EXPECT_NE(d_.log().find("agentDaemon:recv updateAgent"), std::string::npos);
  // Reported once: the next worker gets an ordinary start status.
  d_.killWorkers();
  ASSERT_TRUE(d_.waitStarts(3));
  EXPECT_EQ(d_.statusHolding(R"("3")"), R"({"Agent":"3"})");
  EXPECT_FALSE(platform::FileExists(d_.work() + "/update.pending"));
}

TEST_F(UpdateTest, FailuresRollBackAndReportTwo) {
  struct Case {
    const char* name;
    std::function<std::string(UpdateTest&)> msg;
    const char* logText;
  };
  const std::vector<Case> cases = {
      {"checksum", [](UpdateTest& t) { return t.message({}, R"("0.0.41")", true); },
       "fail to download script :"},
      {"no executable",
       [](UpdateTest& t) {
         return t.message(Package{false, true});
       },
       "add exec permission to "},
      {"no version", [](UpdateTest& t) { return t.message({}, ""); }, " updateAgent failed "},
      {"version leaves the directory",
       [](UpdateTest& t) { return t.message({}, R"("../../escaped")"); }, " updateAgent failed "},
      {"not json", [](UpdateTest&) { return std::string("{nope"); }, " endingUpdateAgent failed "},
  };
  d_.start();
  std::size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(d_.waitStarts(n));
    d_.send(255, c.msg(*this));
    ASSERT_TRUE(d_.waitStarts(++n)) << d_.log();
    const std::string st = d_.statusHolding(R"("Agent")");
    EXPECT_NE(st.find(R"("Agent":"2")"), std::string::npos) << st;
    EXPECT_NE(d_.log().find(c.logText), std::string::npos);
    EXPECT_EQ(lines(d_.work() + "/starts").back().rfind("v1 ", 0), 0u);
    expectRolledBack();
    EXPECT_FALSE(platform::FileExists(d_.root() + "/escaped"));
  }
}

TEST_F(UpdateTest, FailedConfigurationCopyPutsTheOldExecutableBack) {
  // backup/config is a mount point: the copy works, its removal fails.
  std::filesystem::create_directories(d_.work() + "/backup/config");
  std::filesystem::create_directories(files_ / "mnt");
  d_.bind(files_ / "mnt", d_.work() + "/backup/config");
  d_.start();
  ASSERT_TRUE(d_.waitStarts(1));
  d_.send(255, message({}));
  ASSERT_TRUE(d_.waitStarts(2)) << d_.log();
  EXPECT_NE(d_.statusHolding(R"("Agent")").find(R"("Agent":"2")"), std::string::npos);
  EXPECT_NE(d_.log().find(R"("msg":"fail to cp[exit status 127]")"), std::string::npos) << d_.log();
  expectRolledBack();
}

TEST_F(UpdateTest, NoWorkerEverStarted) {
  // Not executable: every start fails, so no worker id is known.
  ASSERT_EQ(::chmod((d_.work() + "/agent.x86").c_str(), 0644), 0);
  d_.start(2);
  d_.send(255, message({}));
  ASSERT_TRUE(d_.waitStarts(1)) << d_.log();
  EXPECT_EQ(lines(d_.work() + "/starts").back().rfind("v2 ", 0), 0u);
  EXPECT_NE(d_.statusHolding(R"("Agent")").find(R"("Agent":"1")"), std::string::npos);
  EXPECT_EQ(d_.log().find(R"("msg":"kill [)"), std::string::npos);
}

// kill -9 of the daemon at each step: the restarted daemon always has a whole
// executable to start and reports the outcome once.
TEST_F(UpdateTest, DaemonKilledAtEachStepRecovers) {
  for (const std::string step : {"wait", "kill", "download", "keep", "swap", "config"}) {
    SCOPED_TRACE(step);
    Daemon d;
    const std::string v1 = ReadText(d.work() + "/agent.x86");
    v2_ = workerScript(d.work(), "v2");
    d.start(20, step);
    ASSERT_TRUE(d.waitStarts(1));
    d.send(255, message({}));
    ASSERT_TRUE(waitFor([&] { return countOf(d.log(), "v0.0.42") == 2; })) << d.log();
    ASSERT_TRUE(d.waitStarts(2)) << d.log();
    const std::string st = d.statusHolding(R"("Agent")");
    EXPECT_NE(st.find(R"("Agent":"2")"), std::string::npos) << st;
    EXPECT_NE(st.find(R"("version":"0.0.41")"), std::string::npos) << st;
    EXPECT_EQ(ReadText(d.work() + "/agent.x86"), v1);
    EXPECT_FALSE(platform::FileExists(d.work() + "/agent.x86.0.0.41"));
    EXPECT_EQ(lines(d.work() + "/starts").back().rfind("v1 ", 0), 0u);
    d.killWorkers();
    ASSERT_TRUE(d.waitStarts(3));
    EXPECT_EQ(d.statusHolding(R"("3")"), R"({"Agent":"3"})");
    EXPECT_EQ(d.stop(SIGTERM), 0);
  }
}

// kill -9 of the worker at each step: the update goes through all the same.
TEST_F(UpdateTest, WorkerKilledAtEachStepStillUpdates) {
  for (const std::string step : {"wait", "kill", "download", "keep", "swap", "config"}) {
    SCOPED_TRACE(step);
    Daemon d;
    v2_ = workerScript(d.work(), "v2");
    d.start(20, "worker:" + step);
    ASSERT_TRUE(d.waitStarts(1));
    d.send(255, message({}));
    ASSERT_TRUE(d.waitStarts(2)) << d.log();
    EXPECT_NE(d.statusHolding(R"("Agent")").find(R"("Agent":"1")"), std::string::npos);
    EXPECT_EQ(ReadText(d.work() + "/agent.x86"), v2_);
    EXPECT_EQ(lines(d.work() + "/starts").back().rfind("v2 ", 0), 0u);
    EXPECT_EQ(d.stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace agent::main
