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

// An unchanged backup is left alone; anything short of the same bytes with
// the same bits is written again.
TEST(DaemonHelpers, CopyFileRewritesUnlessTheDestinationIsAlreadyTheSame) {
  TempDir tmp;
  const std::string src = tmp / "agent.x86", dst = tmp / "agent.x86.bak";
  const std::string body(200 * 1024, 'a');
  WriteText(src, body);
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool kept;
  };
  std::string flipped = body;
  flipped[150 * 1024] = 'b';  // same size, past the first read
  const std::vector<Case> cases = {{"same", body, 0755, true},
                                   {"one byte differs", flipped, 0755, false},
                                   {"shorter", body.substr(1), 0755, false},
                                   {"other bits", body, 0644, false}};
  for (const Case& c : cases) {
    std::filesystem::remove(dst);
    WriteText(dst, c.content);
    ASSERT_EQ(::chmod(dst.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(dst.c_str(), &before), 0);
    copyFile(src, dst);
    struct stat after {};
    ASSERT_EQ(::stat(dst.c_str(), &after), 0);
    EXPECT_EQ(ReadText(dst), body) << c.name;
    EXPECT_EQ(after.st_mode & 07777, 0755u) << c.name;
    EXPECT_EQ(after.st_ino == before.st_ino, c.kept) << c.name;
  }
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
  // vendorYaml merges over the worker's configuration.
  explicit Daemon(std::string workerTag = "v1", std::string stay = "true",
                  const std::string& vendorYaml = "")
      : work_(testsupport::MakeWorkDir(
            root_.path(), {"prod", testsupport::WorkerYaml(root_.path()), vendorYaml})) {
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

// Whatever another local user put at the daemon's socket path is neither
// followed nor a reason to stop; and a sender that keeps its connection open
// after its message, or says nothing at all, holds the relay for at most the
// read deadline.
TEST(DaemonRelay, PlantedSocketPathsAndPeersThatStayOpen) {
  if (!namespacesAvailable()) GTEST_SKIP() << "no PID/mount namespaces";
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"file", [](const std::string& p, const std::string&) { WriteText(p, "planted"); }},
      {"link to a file of ours",
       [](const std::string& p, const std::string& outside) {
         WriteText(outside, "keep me");
         std::filesystem::create_symlink(outside, p);
       }},
      {"directory with content",
       [](const std::string& p, const std::string&) {
         std::filesystem::create_directories(p + "/sub");
         WriteText(p + "/sub/f", "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Daemon d;
    const std::string path = d.priv() + "/agentDeamon.sock";
    const std::string outside = d.root() + "/outside";
    c.plant(path, outside);
    d.start(1);
    ASSERT_TRUE(waitFor([&] {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    })) << d.log();
    ASSERT_TRUE(d.waitStarts(1)) << d.log();
    EXPECT_NE(d.statusHolding("Agent").find("Agent"), std::string::npos) << d.log();
    if (platform::FileExists(outside)) {
      EXPECT_EQ(ReadText(outside), "keep me");
    }
    // A directory with content goes aside whole, never walked and deleted.
    std::size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(d.priv())) {
      aside += e.path().filename().string().starts_with("agentDeamon.sock.") &&
               platform::FileExists(e.path().string() + "/sub/f");
    }
    EXPECT_EQ(aside, std::string(c.what) == "directory with content" ? 1u : 0u);

    // One peer says nothing; another sends its message and keeps the line
    // open. The message is taken at its closing brace, not at the deadline.
    auto silent = platform::UnixConnect(path);
    ASSERT_TRUE(silent);
    auto open = platform::UnixConnect(path);
    ASSERT_TRUE(open);
    ASSERT_FALSE(platform::SendAll(open->get(), msgq::EncodeLocalMessage(7, R"({"x":1})")));
    EXPECT_TRUE(waitFor([&] { return d.log().find("to default msg ") != std::string::npos; }, 5s))
        << d.log();
    EXPECT_TRUE(d.status()) << d.log();
    EXPECT_EQ(d.stop(SIGTERM), 0);
  }
}

// The built agent as the worker, on the real broker.
TEST(DaemonWithWorker, WorkerStoppedBySignalIsReplaced) {
  if (!namespacesAvailable()) GTEST_SKIP() << "no PID/mount namespaces";
  if (!testsupport::BrokerUp()) GTEST_SKIP() << "broker not running";
  Daemon d;
  std::filesystem::copy_file(testsupport::kBinDir + "/agent.x86", d.work() + "/agent.x86",
                             std::filesystem::copy_options::overwrite_existing);
  testsupport::BrokerClient client;
  // As the worker declares it, so the test does not depend on one having run before.
  client.DeclareExchange("agent", "topic");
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
  std::string tag = "v2";  // the stand-in worker it installs
  bool executable = true;
  bool executableIsDir = false;  // "agent.x86/" a directory instead
  std::size_t padding = 0;       // bytes that do not compress
};

// The daemon's configuration for these tests: a 100 kB download limit, and
// debug records so that every line the daemon can write is looked at.
const char* const kUpdateYaml = "logDaemon:\n  level: debug\ndownload:\n  maxSize: 100000\n";

class UpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!namespacesAvailable()) GTEST_SKIP() << "no PID/mount namespaces";
    std::filesystem::create_directories(files_.path());
    prepare(*d_);
  }
  // An existing configuration file that packages replace.
  static void prepare(Daemon& d) { WriteText(d.work() + "/config/extra.yaml", "k: old\n"); }

  std::string script(const std::string& tag) const { return workerScript(d_->work(), tag); }

  // Serves a package and returns its update message; versionJson empty
  // leaves the member out.
  std::string message(const Package& p, const std::string& versionJson = R"("0.0.41")",
                      bool wrongSum = false, const std::string& more = "") {
    std::vector<testsupport::ZipEntry> entries;
    if (p.executable && !p.executableIsDir) entries.push_back({"agent.x86", script(p.tag), 0755});
    if (p.executableIsDir) entries.push_back({"agent.x86/inner", script(p.tag), 0755});
    entries.push_back({"config/extra.yaml", "k: " + p.tag + "\n", 0644});
    if (p.padding > 0) {
      std::string noise(p.padding, '\0');
      std::ifstream("/dev/urandom").read(noise.data(), static_cast<std::streamsize>(p.padding));
      entries.push_back({"noise", noise, 0644});
    }
    const std::string zip = files_ / (p.tag + ".zip");
    testsupport::MakeZip(zip, entries);
    std::string sum = publish::Md5SumFile(zip).Value();
    if (wrongSum) sum = std::string(32, '0');
    std::string msg = R"({"fanout":"f1","imageSum":")" + sum + R"(","imageUrl":")" +
                      server_.Url(p.tag + ".zip") + R"(","tag":"agent","taskId":"t1")" + more;
    if (!versionJson.empty()) msg += R"(,"version":)" + versionJson;
    return msg + "}";
  }

  // What no update may leave behind once its outcome is known.
  static void expectNoLeftovers(const Daemon& d) {
    for (const auto& e : std::filesystem::directory_iterator(d.work())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("agent.x86.", 0) == 0) {
        EXPECT_EQ(name, "agent.x86.bak");
      }
      EXPECT_NE(name.rfind(".~", 0), 0u) << name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(d.work() + "/backup"));
    for (const auto& e : std::filesystem::recursive_directory_iterator(d.work() + "/config"))
      EXPECT_NE(e.path().filename().string().rfind(".~", 0), 0u) << e.path();
  }

  std::unique_ptr<Daemon> d_ = std::make_unique<Daemon>("v1", "true", kUpdateYaml);
  TempDir files_;
  testsupport::HttpServer server_{files_.path()};
};

TEST_F(UpdateTest, SuccessSwapsExecutableAndConfiguration) {
  Daemon& d = *d_;
  const std::string v1 = ReadText(d.work() + "/agent.x86");
  d.start();
  ASSERT_TRUE(d.waitStarts(1));
  d.send(255, message({}, R"("0.0.41")", false, R"(,"imageAddr":"a","sn":"S1","BusinessId":7)"));
  ASSERT_TRUE(d.waitStarts(2)) << d.log();
  EXPECT_EQ(lines(d.work() + "/starts").back().rfind("v2 ", 0), 0u);
  // The record carries the members the worker reports, and no others.
  EXPECT_EQ(d.status(),
            R"({"Agent":"1","BusinessId":7,"fanout":"f1","imageAddr":"a","imageSum":")" +
                publish::Md5SumFile(files_ / "v2.zip").Value() +
                R"(","tag":"agent","taskId":"t1","version":"0.0.41"})");
  EXPECT_EQ(ReadText(d.work() + "/agent.x86"), script("v2"));
  struct stat s {};
  ASSERT_EQ(::stat((d.work() + "/agent.x86").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0775u);
  EXPECT_EQ(ReadText(d.work() + "/config/extra.yaml"), "k: v2\n");
  expectNoLeftovers(d);
  // The backup is still the executable the daemon started with.
  EXPECT_EQ(ReadText(d.work() + "/agent.x86.bak"), v1);
  // Told once: a second request of the same worker gets its own start status.
  EXPECT_EQ(d.status(), R"({"Agent":"3"})");
  EXPECT_FALSE(platform::FileExists(d.work() + "/update.pending"));
}

// One daemon takes a row of updates: each outcome is true, and nothing a
// failed one leaves behind reaches the next.
TEST_F(UpdateTest, OutcomesInARow) {
  struct Case {
    const char* name;
    Package pkg;
    std::string version = R"("0.0.41")";
    const char* agent = "2";
    const char* logText = "agentDaemon:recv updateAgent";
    std::function<void(UpdateTest&)> before = {};
    std::function<std::string(UpdateTest&)> msg = {};
    bool wrongSum = false;
  };
  const auto configDirInTheWay = [](UpdateTest& t) {
    std::filesystem::remove(t.d_->work() + "/config/extra.yaml");
    std::filesystem::create_directories(t.d_->work() + "/config/extra.yaml/d");
  };
  const auto configFileBack = [](UpdateTest& t) {
    std::filesystem::remove_all(t.d_->work() + "/config/extra.yaml");
    WriteText(t.d_->work() + "/config/extra.yaml", "k: old\n");
  };
  const std::vector<Case> cases = {
      {"empty version", {"e1"}, R"("")", "1"},
      {"a directory where the executable belongs",
       {"d1", true, true},
       R"("")",
       "2",
       "add exec permission to "},
      {"good package after it", {"g1"}, R"("0.0.41")", "1"},
      {"configuration copy fails, empty version",
       {"c1"},
       R"("")",
       "2",
       "fail to cp",
       configDirInTheWay},
      {"package without executable after a failed unpack",
       {"s1", false},
       R"("0.0.41")",
       "2",
       "add exec permission to ",
       configFileBack},
      {"over download.maxSize",
       {"z1", true, false, 200000},
       R"("0.0.41")",
       "2",
       "fail to download script :"},
      {"checksum", {"k1"}, R"("0.0.41")", "2", "fail to download script :", {}, {}, true},
      {"no version", {"n1"}, "", "2", " updateAgent failed "},
      {"version leaves the directory", {"x1"}, R"("../../escaped")", "2", " updateAgent failed "},
      {"not json",
       {"j1"},
       "",
       "2",
       " endingUpdateAgent failed ",
       {},
       [](UpdateTest&) { return std::string("{nope"); }},
      {"good package last", {"g2"}, R"("")", "1"},
  };
  Daemon& d = *d_;
  d.start();
  std::size_t n = 1;
  std::string tag = "v1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(d.waitStarts(n));
    if (c.before) c.before(*this);
    const std::string exe = ReadText(d.work() + "/agent.x86");
    const bool hadConfig = std::filesystem::is_regular_file(d.work() + "/config/extra.yaml");
    const std::string config = hadConfig ? ReadText(d.work() + "/config/extra.yaml") : "";
    const std::size_t logged = countOf(d.log(), c.logText);
    d.send(255, c.msg ? c.msg(*this) : message(c.pkg, c.version, c.wrongSum));
    ASSERT_TRUE(d.waitStarts(++n)) << d.log();
    const auto st = d.status();
    ASSERT_TRUE(st);
    EXPECT_NE(st->find(std::string(R"("Agent":")") + c.agent + "\""), std::string::npos) << *st;
    EXPECT_GT(countOf(d.log(), c.logText), logged);
    if (std::string(c.agent) == "1") {
      tag = c.pkg.tag;
      EXPECT_EQ(ReadText(d.work() + "/agent.x86"), script(tag));
      EXPECT_EQ(ReadText(d.work() + "/config/extra.yaml"), "k: " + tag + "\n");
    } else {
      EXPECT_EQ(ReadText(d.work() + "/agent.x86"), exe);
      EXPECT_EQ(std::filesystem::is_regular_file(d.work() + "/config/extra.yaml"), hadConfig);
      if (hadConfig) {
        EXPECT_EQ(ReadText(d.work() + "/config/extra.yaml"), config);
      }
    }
    EXPECT_EQ(lines(d.work() + "/starts").back().rfind(tag + " ", 0), 0u);
    expectNoLeftovers(d);
    EXPECT_FALSE(platform::FileExists(d.root() + "/escaped"));
    EXPECT_EQ(d.status(), R"({"Agent":"3"})");
    EXPECT_FALSE(platform::FileExists(d.work() + "/update.pending"));
  }
}

// The outcome waits for a worker that asks, however many end before; it is
// told once, even across a daemon restart; the daemon keeps no account data.
TEST_F(UpdateTest, OutcomeToTheFirstWorkerThatAsksAndNothingSecretKept) {
  Daemon& d = *d_;
  d.start();
  ASSERT_TRUE(d.waitStarts(1));
  const std::string secret = "pw-4711";
  d.send(255, message({}, R"("0.0.41")", false,
                      R"(,"dockerParamStr":"{\"pppoe_info\":[{\"user\":\"u\",\"pass\":\")" +
                          secret + R"(\"}],\"x\":1}")"));
  ASSERT_TRUE(d.waitStarts(2)) << d.log();
  // The journal: the daemon's alone, without the account or the package address.
  const std::string journal = d.work() + "/update.pending";
  struct stat s {};
  ASSERT_EQ(::stat(journal.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(journal).find(secret), std::string::npos);
  EXPECT_EQ(ReadText(journal).find("imageUrl"), std::string::npos);
  // Two workers end without asking.
  for (std::size_t k = 3; k <= 4; ++k) {
    d.killWorkers();
    ASSERT_TRUE(d.waitStarts(k));
  }
  const auto st = d.status();
  ASSERT_TRUE(st);
  EXPECT_NE(st->find(R"("Agent":"1")"), std::string::npos) << *st;
  EXPECT_NE(st->find(R"(\"pppoe_info\":\"******\")"), std::string::npos) << *st;
  // The daemon removes the journal once the reply is written, a step after it.
  EXPECT_TRUE(waitFor([&] { return !platform::FileExists(journal); }));
  EXPECT_EQ(d.status(), R"({"Agent":"3"})");
  // A daemon started again has nothing left to tell.
  d.signal(SIGUSR1);
  ASSERT_TRUE(waitFor([&] { return countOf(d.log(), "v0.0.42") == 2; })) << d.log();
  ASSERT_TRUE(d.waitStarts(5));
  EXPECT_EQ(d.statusHolding("Agent"), R"({"Agent":"3"})");
  EXPECT_NE(d.log().find("pppoe_info"), std::string::npos);
  EXPECT_EQ(d.log().find(secret), std::string::npos);
  EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(UpdateTest, ReadOnlyConfigurationDirectoryRollsBack) {
  Daemon& d = *d_;
  const std::string v1 = ReadText(d.work() + "/agent.x86");
  d.bind(d.work() + "/config", d.work() + "/config");
  ASSERT_EQ(::mount(nullptr, (d.work() + "/config").c_str(), nullptr,
                    MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
            0);
  d.start();
  ASSERT_TRUE(d.waitStarts(1));
  d.send(255, message({}));
  ASSERT_TRUE(d.waitStarts(2)) << d.log();
  EXPECT_NE(d.statusHolding("Agent").find(R"("Agent":"2")"), std::string::npos);
  EXPECT_NE(d.log().find(R"("msg":"fail to cp[)"), std::string::npos) << d.log();
  EXPECT_EQ(ReadText(d.work() + "/agent.x86"), v1);
  EXPECT_EQ(ReadText(d.work() + "/config/extra.yaml"), "k: old\n");
  expectNoLeftovers(d);
}

TEST_F(UpdateTest, NoWorkerEverStarted) {
  Daemon& d = *d_;
  // Not executable: every start fails, so no worker id is known.
  ASSERT_EQ(::chmod((d.work() + "/agent.x86").c_str(), 0644), 0);
  d.start(2);
  d.send(255, message({}));
  ASSERT_TRUE(d.waitStarts(1)) << d.log();
  EXPECT_EQ(lines(d.work() + "/starts").back().rfind("v2 ", 0), 0u);
  EXPECT_NE(d.statusHolding(R"("Agent")").find(R"("Agent":"1")"), std::string::npos);
  EXPECT_EQ(d.log().find(R"("msg":"kill [)"), std::string::npos);
}

const std::vector<std::string> kSteps = {"wait", "kill", "download", "stage",
                                         "keep", "swap", "config"};

// kill -9 of the daemon at each step, with a version and with an empty one:
// the restarted daemon has a whole executable and configuration and reports
// the outcome once.
TEST_F(UpdateTest, DaemonKilledAtEachStepRecovers) {
  for (std::size_t i = 0; i < kSteps.size() * 2; ++i) {
    const std::string& step = kSteps[i % kSteps.size()];
    const std::string version = i < kSteps.size() ? R"("0.0.41")" : R"("")";
    SCOPED_TRACE(step + " " + version);
    d_ = std::make_unique<Daemon>("v1", "true", kUpdateYaml);
    Daemon& d = *d_;
    prepare(d);
    const std::string v1 = ReadText(d.work() + "/agent.x86");
    d.start(20, step);
    ASSERT_TRUE(d.waitStarts(1));
    d.send(255, message({}, version));
    ASSERT_TRUE(waitFor([&] { return countOf(d.log(), "v0.0.42") == 2; })) << d.log();
    ASSERT_TRUE(d.waitStarts(2)) << d.log();
    const auto st = d.status();
    ASSERT_TRUE(st);
    EXPECT_NE(st->find(R"("Agent":"2")"), std::string::npos) << *st;
    EXPECT_NE(st->find(R"("version":)" + version), std::string::npos) << *st;
    EXPECT_EQ(ReadText(d.work() + "/agent.x86"), v1);
    EXPECT_EQ(ReadText(d.work() + "/config/extra.yaml"), "k: old\n");
    expectNoLeftovers(d);
    EXPECT_EQ(lines(d.work() + "/starts").back().rfind("v1 ", 0), 0u);
    d.killWorkers();
    ASSERT_TRUE(d.waitStarts(3));
    EXPECT_EQ(d.statusHolding(R"("3")"), R"({"Agent":"3"})");
    EXPECT_EQ(d.stop(SIGTERM), 0);
  }
}

// kill -9 of the worker at each step: the update goes through all the same.
TEST_F(UpdateTest, WorkerKilledAtEachStepStillUpdates) {
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step);
    d_ = std::make_unique<Daemon>("v1", "true", kUpdateYaml);
    Daemon& d = *d_;
    d.start(20, "worker:" + step);
    ASSERT_TRUE(d.waitStarts(1));
    d.send(255, message({}));
    ASSERT_TRUE(d.waitStarts(2)) << d.log();
    EXPECT_NE(d.statusHolding(R"("Agent")").find(R"("Agent":"1")"), std::string::npos);
    EXPECT_EQ(ReadText(d.work() + "/agent.x86"), script("v2"));
    EXPECT_EQ(lines(d.work() + "/starts").back().rfind("v2 ", 0), 0u);
    EXPECT_EQ(d.stop(SIGTERM), 0);
  }
}

// The built program as daemon and worker on the real broker: an update task
// goes from the queue through the worker to the daemon, and its outcome comes
// back as one update report; no account data reaches the daemon's log.
TEST(DaemonWithWorker, SelfUpdateFromTheQueueReportedOnce) {
  if (!namespacesAvailable()) GTEST_SKIP() << "no PID/mount namespaces";
  if (!testsupport::BrokerUp()) GTEST_SKIP() << "broker not running";
  Daemon d;
  const std::string bin = testsupport::kBinDir + "/agent.x86";
  std::filesystem::copy_file(bin, d.work() + "/agent.x86",
                             std::filesystem::copy_options::overwrite_existing);
  TempDir files;
  testsupport::HttpServer server(files.path());
  testsupport::MakeZip(files / "agent.zip", {{"agent.x86", ReadText(bin), 0755},
                                             {"config/extra.yaml", "k: new\n", 0644}});
  const std::string sum = publish::Md5SumFile(files / "agent.zip").Value();
  d.start(1, "exec");
  ASSERT_TRUE(waitFor([&] { return platform::FileExists(d.root() + "/sn"); }, 30s)) << d.log();
  const std::string sn = ReadText(d.root() + "/sn");
  const std::string queue = sn + ".agent.publish.system";
  ASSERT_TRUE(waitFor(
      [&] {
        const auto r = testsupport::BrokerCtl({"-q", "-s", "list_queues", "name", "consumers"});
        return r.out.find(queue + "\t1") != std::string::npos;
      },
      30s))
      << d.log();
  testsupport::BrokerClient client;
  const std::string updates = client.TempQueue("agent", "agent.report.agentUpdate");
  const std::string secret = "pw-4711";
  client.Publish(
      "", queue,
      R"({"taskId":"u1","sn":")" + sn +
          R"(","signal":"publish","tag":"agent","scriptType":"system","imageUrl":")" +
          server.Url("agent.zip") + R"(","imageSum":")" + sum +
          R"(","version":"force-1","needReport":1,"dockerParamStr":"{\"pppoe_info\":[{\"pass\":\")" +
          secret + R"(\"}]}"})",
      "mid-u1");
  auto report = client.Get(updates, 90s);
  ASSERT_TRUE(report) << d.log();
  EXPECT_NE(report->body.find(R"("status":1)"), std::string::npos) << report->body;
  EXPECT_NE(report->body.find(R"("taskId":"u1")"), std::string::npos) << report->body;
  EXPECT_TRUE(client.Drain(updates, 3s).empty());
  EXPECT_EQ(ReadText(d.work() + "/config/extra.yaml"), "k: new\n");
  EXPECT_FALSE(platform::FileExists(d.work() + "/agent.x86.force-1"));
  EXPECT_FALSE(platform::FileExists(d.work() + "/update.pending"));
  EXPECT_NE(d.log().find("agentDaemon:recv updateAgent"), std::string::npos);
  EXPECT_EQ(d.log().find(secret), std::string::npos);
  EXPECT_EQ(d.stop(SIGTERM), 0);
  client.DeleteQueue(queue);
}

}  // namespace
}  // namespace agent::main
