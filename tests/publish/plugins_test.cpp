// Plugins and command tasks on real parts: plugin processes (scripts and a
// copied binary), a SQLite file, archives from a real HTTP server, reports
// read back from the real broker, and a listener on the daemon socket that
// records the type-254 and type-255 messages. The clock runs fast.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "config/config.hpp"
#include "db/db.hpp"
#include "msgq/connection.hpp"
#include "msgq/identity.hpp"
#include "msgq/local_message.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "platform/unix_socket.hpp"
#include "publish/business.hpp"
#include "publish/handlers.hpp"
#include "publish/plugin_restore.hpp"
#include "publish/state.hpp"
#include "publish/supervise.hpp"
#include "tests/publish/fixture.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/http_server.hpp"

namespace agent::publish {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testing::PublishFixture;
using testsupport::HttpServer;

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// True while pid is a child of ours that has not ended.
bool Running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Plays the daemon: records every local message sent to its socket.
class DaemonListener {
 public:
  explicit DaemonListener(const std::string& path) {
    listen_ = platform::UnixListen(path).Value().release();
    thread_ = std::thread([this] { loop(); });
  }
  ~DaemonListener() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::vector<msgq::LocalMessage> Messages(int type) {
    std::lock_guard lk(mu_);
    std::vector<msgq::LocalMessage> out;
    for (const auto& m : got_) {
      if (m.MsgType == type) out.push_back(m);
    }
    return out;
  }
  // The body of the latest type-254 message.
  Json Table() {
    auto m = Messages(254);
    return m.empty() ? Json() : Json::parse(m.back().MsgBody);
  }
  // The body of the n-th type-254 message (from 1), once it has come.
  Json Table(std::size_t n) {
    if (!WaitUntil([&] { return Messages(254).size() >= n; })) return Json();
    return Json::parse(Messages(254)[n - 1].MsgBody);
  }

 private:
  void loop() {
    while (!stop_) {
      auto fd = platform::UnixAccept(listen_);
      if (!fd) return;
      auto m = msgq::MsgRcv(fd->get());
      if (!m) continue;
      std::lock_guard lk(mu_);
      got_.push_back(*m);
    }
  }
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<msgq::LocalMessage> got_;
};

class PluginTest : public PublishFixture {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::BrokerUp()) << "start the broker first: scripts/broker.sh start";
    config::testing::SetConfig(config::ParseYaml("mq:\n  protocol: \"amqp\"\n  host: "
                                                 "\"127.0.0.1\"\n  port: 5672\n  user: "
                                                 "\"guest\"\n  passwd: \"guest\"\n")
                                   .Value());
    auto& pub = msgq::NewConnection("publish", "agent", {});
    if (!pub.IsOpen()) {
      ASSERT_FALSE(pub.Connect());
    }
  }

  void SetUp() override {
    PublishFixture::SetUp();
    const std::string id = platform::UuidV4().substr(0, 8);
    msgq::Sn = "TEST-PLG-" + id;
    msgq::Vendor = "v-" + id;
    msgq::Organization = "o-" + id;
    msgq::Mode = "m-" + id;
    msgq::Pipe = "p-" + id;
    msgq::WorkDir = tmp.path() + "/";
    ASSERT_FALSE(platform::MakeDirs(PluginDir));
    msgq::DaemonSocketPath = tmp / "daemon.sock";
    daemon = std::make_unique<DaemonListener>(msgq::DaemonSocketPath);
    client.DeclareExchange("agent", "topic");  // the central service's exchange
    systemReports = client.TempQueue("agent", msgq::Sn + ".agent.publish.system.report");
    commandReports = client.TempQueue("agent", msgq::Sn + ".agent.publish.command.report");
    errorReports = client.TempQueue("agent", "agent.report.error");
    askReports = client.TempQueue("agent", "agent.report.askForPlugin");
  }

  void TearDown() override {
    // Every plugin still recorded is ended and reaped by its supervisor
    // before the next test reuses the process-wide table.
    std::vector<pid_t> pids;
    {
      std::lock_guard lk(Mutex);
      for (auto& [tag, st] : PluginCmdMap) {
        st.Status = 0;
        if (st.Pid > 0 && ::kill(st.Pid, SIGKILL) == 0) pids.push_back(st.Pid);
      }
    }
    for (pid_t pid : pids) {
      EXPECT_TRUE(WaitUntil([pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
      }));
    }
    {
      std::lock_guard lk(Mutex);
      PluginCmdMap.clear();
    }
    daemon.reset();
    PublishFixture::TearDown();
  }

  // An executable script at PluginDir + rel that appends "$#:$1" to
  // args.<name> and then keeps running (as a sleep, under its own id).
  std::string Plugin(const std::string& rel, const std::string& name) const {
    const std::string path = PluginDir + rel;
    EXPECT_FALSE(platform::MakeDirs(path.substr(0, path.rfind('/'))));
    testsupport::WriteText(path, PluginBody(name));
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string PluginBody(const std::string& name) const {
    return "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> " + tmp / ("args." + name) +
           "\nexec sleep 1000\n";
  }
  std::string Args(const std::string& name) const { return Lines(tmp / ("args." + name)); }
  // A zip archive on the HTTP server holding the plugin entry; returns its MD5.
  std::string Serve(const std::string& zip, const std::string& entry, const std::string& body) {
    testsupport::MakeZip(served + "/" + zip, {{entry, body, 0644}});
    return platform::Md5HexFile(served + "/" + zip).Value();
  }

  MqMsg SysTask(const std::string& tag, const std::string& signal, const std::string& imageAddr,
                const std::string& param = "") const {
    MqMsg m;
    m.TaskId = "t-" + platform::UuidV4().substr(0, 8);
    m.Sn = msgq::Sn;
    m.Tag = tag;
    m.Signal = signal;
    m.ImageAddr = imageAddr;
    m.DockerParamStr = param;
    m.ScriptType = "system";
    m.Version = "1.0";
    m.NeedReport = 1;
    m.BusinessId = 7;
    m.VersionId = 9;
    m.Fanout = "fan";
    return m;
  }
  bool System(const MqMsg& m) {
    return systemPluginHandler(
        msgq::GetConnection("publish") ? *msgq::GetConnection("publish") : Offline(), m,
        msgq::Delivery{}, "mid-" + m.TaskId);
  }
  void Command(const MqMsg& m) { commandHandler(*msgq::GetConnection("publish"), m); }

  Json Next(const std::string& queue) {
    auto m = client.Get(queue, 30s);
    if (!m) {
      ADD_FAILURE() << "no report";
      return Json::object();
    }
    return Json::parse(m->body);
  }
  // The next start-failure report of this box (other boxes share the keys).
  Json NextFailure(const std::string& queue) {
    for (;;) {
      auto m = client.Get(queue, 30s);
      if (!m) {
        ADD_FAILURE() << "no plugin report";
        return Json::object();
      }
      Json r = Json::parse(m->body);
      if (r.value("Sn", "") == msgq::Sn) return r;
    }
  }
  int Pid(const std::string& tag) {
    std::lock_guard lk(Mutex);
    auto it = PluginCmdMap.find(tag);
    return it == PluginCmdMap.end() ? 0 : it->second.Pid;
  }
  bool HasEntry(const std::string& tag) {
    std::lock_guard lk(Mutex);
    return PluginCmdMap.count(tag) != 0;
  }

  testsupport::BrokerClient client;
  std::unique_ptr<DaemonListener> daemon;
  std::string systemReports, commandReports, errorReports, askReports;
};

const std::set<std::string> kSystemKeys = {"taskId",    "sn",     "tag",  "signal",
                                           "version",   "status", "pipe", "businessId",
                                           "versionId", "fanout", "mode", "dockerParamStr"};

std::set<std::string> KeysOf(const Json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

TEST(PluginMatch, OnlyAProcessStartedFromAPluginFileNamedByTheTag) {
  // The directory as configured and as resolved (through a link).
  const std::vector<std::string> dirs = {"/r/plugin/", "/data/plugin/"};
  const std::string py = "/r/plugin/probe/run.py";
  struct Case {
    std::string exe, comm;
    std::vector<std::string> argv;
    std::string tag;
    bool match;
    std::vector<std::string> files = {};  // the plugin's file, when known
    std::string interpreter = "";
  } cases[] = {
      // reached through the resolved directory
      {"/data/plugin/probe/probe", "probe", {"/data/plugin/probe/probe"}, "probe", true},
      {"/usr/bin/dash", "run.sh", {"/bin/sh", "/data/plugin/probe/run.sh"}, "probe", true},
      // "#!/usr/bin/env python3": the process is python3, named python3
      {"/usr/bin/python3.11", "python3", {"python3", py, "x"}, "probe", true, {py}, "python3"},
      {"/usr/bin/python3.11", "python3", {"python3", "-u", py}, "probe", true, {py}, "python3"},
      {"/usr/bin/python3.11", "python3", {"python3", py}, "probe", false, {}, ""},
      // another program, or the plugin's file only as a later argument
      {"/usr/bin/cat", "cat", {"cat", py}, "probe", false, {py}, "python3"},
      {"/usr/bin/python3.11",
       "python3",
       {"python3", "/tmp/x.py", py},
       "probe",
       false,
       {py},
       "python3"},
      // the file itself as the executable, under a name the tag is not in
      {"/data/plugin/probe/bin", "bin", {"bin"}, "probe", true, {"/data/plugin/probe/bin"}},
      {"/r/plugin/probe/probe", "probe", {"/r/plugin/probe/probe", "1"}, "probe", true},
      {"/r/plugin/probe", "probe", {"/r/plugin/probe"}, "probe", true},
      // a script: the interpreter runs, named after the script file
      {"/usr/bin/dash", "run.sh", {"/bin/sh", "/r/plugin/probe/run.sh", "x"}, "probe", true},
      {"/usr/bin/dash", "run.sh", {"/bin/sh", "/r/plugin/probe/run.sh"}, "run.sh", true},
      // the tag only inside a longer name, or only as an argument
      {"/r/plugin/probe-x/run", "run", {"/r/plugin/probe-x/run"}, "probe", false},
      {"/usr/bin/dash", "holder.sh", {"/bin/sh", "/tmp/holder.sh", "probe"}, "probe", false},
      // a plugin path handed to another program
      {"/usr/bin/cat", "cat", {"cat", "/r/plugin/probe/log"}, "probe", false},
      {"/usr/bin/dash", "sh", {"sh", "/r/plugin/probe/run.sh"}, "probe", false},
      // outside the plugin directory, or climbing out of it
      {"/opt/probe/probe", "probe", {"/opt/probe/probe"}, "probe", false},
      {"/bin/x", "probe", {"/r/plugin/../probe/probe"}, "probe", false},
      {"/r/plugin/x", "x", {"/r/plugin/x"}, "plugin", false},
      // tags that name no plugin
      {"/r/plugin/a/x", "x", {"/r/plugin/a/x"}, ".", false},
      {"/r/plugin/a/x", "x", {"/r/plugin/a/x"}, "", false},
      {"/r/plugin/a/x", "x", {"/r/plugin/a/x"}, "a/x", false},
      {"/work/agent.x86", "agent.x86", {"/work/agent.x86", "-B", "prod"}, "agent.x86", false},
  };
  for (const auto& c : cases) {
    platform::ProcessInfo p;
    p.exe = c.exe;
    p.comm = c.comm;
    p.argv = c.argv;
    const PluginMatch m{c.tag, dirs, c.files, c.interpreter};
    EXPECT_EQ(isPluginProcess(p, m), c.match) << c.exe << " " << c.argv.back() << " " << c.tag;
  }
}

TEST_F(PluginTest, KillByTagStopsOnlyThePluginsOfThatTag) {
  ASSERT_EQ(::getpid(), 1) << "runs inside its own PID namespace";
  auto copySleep = [](const std::string& to) {
    EXPECT_FALSE(platform::MakeDirs(to.substr(0, to.rfind('/'))));
    EXPECT_FALSE(platform::WriteFile(to, platform::ReadFile("/bin/sleep").Value(), 0755));
    return to;
  };
  platform::SpawnOptions quiet;
  quiet.out = quiet.err = platform::Stream::Null;
  auto start = [&](std::vector<std::string> argv) {
    return std::shared_ptr<platform::Process>(platform::Process::Start(argv, quiet).Value());
  };
  const std::string holder = tmp / "holder.sh";
  testsupport::WriteText(holder, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  ::chmod(holder.c_str(), 0755);
  const std::string runSh = PluginDir + "probe/run.sh";
  EXPECT_FALSE(platform::MakeDirs(PluginDir + "probe"));
  testsupport::WriteText(runSh, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  ::chmod(runSh.c_str(), 0755);

  auto binary = start({copySleep(PluginDir + "probe/probe"), "1000"});
  auto script = start({runSh, "a b"});
  std::vector<std::shared_ptr<platform::Process>> bystanders = {
      start({holder, "probe"}),
      start({holder, runSh}),
      start({copySleep(PluginDir + "probe-x/probe-x"), "1000"}),
      start({copySleep(tmp / "agent.x86"), "1000"}),
      start({copySleep(PluginDir + "other/ab"), "1000"}),
  };
  // Let the scripts get past exec so their names are their own.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& p : platform::ListProcesses()) {
      if (p.pid == script->Pid()) return p.comm == "run.sh";
    }
    return false;
  }));

  for (const std::string tag : {".", "a", "x86", "agent", "agent.x86", "agent.x86 -B", "", "*",
                                "probe/probe", "plugin", "probe-"}) {
    killAll(tag);
  }
  EXPECT_TRUE(Running(binary->Pid()));
  EXPECT_TRUE(Running(script->Pid()));

  killAll("probe");
  EXPECT_EQ((binary->Wait().Value() & 0x7f), SIGTERM);
  EXPECT_EQ((script->Wait().Value() & 0x7f), SIGTERM);
  for (const auto& p : bystanders) EXPECT_TRUE(Running(p->Pid())) << p->Pid();
  for (const auto& p : bystanders) ::kill(p->Pid(), SIGKILL);
}

TEST_F(PluginTest, PublishInstallsStartsSupervisesAndRecords) {
  const std::string body = PluginBody("probe");
  MqMsg m = SysTask("probe", "publish", "probe/run", "a b; $(rm -rf /) 'q'");
  m.ImageUrl = http->Url("probe.zip");
  m.ImageSum = Serve("probe.zip", "probe/run", body);
  m.ScriptSum = BodyMd5(body);
  EXPECT_FALSE(System(m));

  const std::string file = PluginDir + "probe/run";
  Json r = Next(systemReports);
  EXPECT_EQ(KeysOf(r), kSystemKeys);
  EXPECT_EQ(r["status"], 1);
  EXPECT_EQ(r["sn"], msgq::Sn);
  EXPECT_EQ(r["mode"], msgq::Mode);
  EXPECT_EQ(r["dockerParamStr"], m.DockerParamStr);
  // One argument, never split or interpreted.
  ASSERT_TRUE(WaitUntil([&] { return !Args("probe").empty(); }));
  EXPECT_EQ(Args("probe"), "1:a b; $(rm -rf /) 'q'\n");
  const int pid = Pid("probe");
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(Running(pid));
  EXPECT_EQ(daemon->Table(),
            Json::parse(R"({"probe":{"Status":1,"Pid":)" + std::to_string(pid) + "}}"));
  EXPECT_EQ(Text("select name from tag where id = 'probe' and sn = ?", {msgq::Sn}), file);
  EXPECT_EQ(Text("select type from tag where id = 'probe'"), "plugin");
  EXPECT_EQ(Int("select status from tag where id = 'probe'"), 1);
  EXPECT_GT(Int("select create_time from tag where id = 'probe'"), 0);
  EXPECT_EQ(Text("select reserve_str_3 from tag where id = 'probe'"), m.ScriptSum);
  EXPECT_EQ(Int("select status from task_record where id = ?", {m.TaskId}), 1);
  EXPECT_EQ(Int("select report_status from task_record where id = ?", {m.TaskId}), 1);
  EXPECT_FALSE(platform::FileExists(file + ".bak"));

  // Upgrade: the running version is stopped by its id, the new one runs,
  // the row is updated in place and the backup is gone.
  ASSERT_FALSE(db::Operation("update tag set create_time = 5 where id = 'probe'"));
  const std::string body2 = body + "# v2\n";
  MqMsg up = SysTask("probe", "publish", "probe/run", "v2");
  up.Version = "2.0";
  up.ImageUrl = http->Url("probe2.zip");
  up.ImageSum = Serve("probe2.zip", "probe/run", body2);
  up.ScriptSum = BodyMd5(body2);
  EXPECT_FALSE(System(up));
  EXPECT_EQ(Next(systemReports)["status"], 1);
  ASSERT_TRUE(WaitUntil([&] { return !Running(pid); }));
  ASSERT_TRUE(WaitUntil([&] { return Args("probe").find("1:v2\n") != std::string::npos; }));
  EXPECT_NE(Pid("probe"), pid);
  EXPECT_TRUE(Running(Pid("probe")));
  EXPECT_EQ(Int("select count(*) from tag where id = 'probe'"), 1);
  EXPECT_EQ(Text("select version from tag where id = 'probe'"), "2.0");
  EXPECT_EQ(Int("select create_time from tag where id = 'probe'"), 5);
  EXPECT_EQ(platform::Md5HexFile(file).Value(), up.ScriptSum);
  EXPECT_FALSE(platform::FileExists(file + ".bak"));
  EXPECT_EQ(LogCount("RESTART!!!!!!!"), 0);  // the stop removed the entry first
}

TEST_F(PluginTest, FailedUpgradePutsTheBackupBackOnlyWhenItsChecksumMatches) {
  for (const bool upper : {false, true}) {
    SCOPED_TRACE(upper ? "upper-case checksum" : "lower-case checksum");
    const std::string tag = upper ? "up" : "low";
    const std::string file = Plugin(tag, tag);
    const std::string sum = BodyMd5(PluginBody(tag));
    MqMsg first = SysTask(tag, "start", tag, "old-arg");
    first.ScriptSum = sum;
    EXPECT_FALSE(System(first));
    EXPECT_EQ(Next(systemReports)["status"], 1);
    if (upper) {
      std::string s = sum;
      std::transform(s.begin(), s.end(), s.begin(), ::toupper);
      ASSERT_FALSE(db::Operation("update tag set checksum = ? where id = ?", {s, tag}));
    }
    const int oldPid = Pid(tag);
    ASSERT_TRUE(WaitUntil([&] { return Args(tag) == "1:old-arg\n"; }));

    http->SetFault(HttpServer::Fault::Error500);
    MqMsg up = SysTask(tag, "publish", tag, "new-arg");
    up.ImageUrl = http->Url("nothing.zip");
    up.ImageSum = sum;
    const int before = http->Requests();
    EXPECT_FALSE(System(up));
    http->SetFault(HttpServer::Fault::None);
    EXPECT_EQ(http->Requests() - before, 12);
    EXPECT_EQ(Next(systemReports)["status"], 2);
    EXPECT_EQ(Int("select status from task_record where id = ?", {up.TaskId}), 2);
    ASSERT_TRUE(WaitUntil([&] { return !Running(oldPid); }));
    if (!upper) {
      EXPECT_TRUE(platform::FileExists(file));
      EXPECT_FALSE(platform::FileExists(file + ".bak"));
      const int pid = Pid(tag);
      EXPECT_NE(pid, oldPid);
      EXPECT_TRUE(Running(pid));
      ASSERT_TRUE(WaitUntil([&] { return Args(tag) == "1:old-arg\n1:old-arg\n"; }));
      EXPECT_EQ(daemon->Table(3)[tag]["Pid"], pid);
    } else {
      EXPECT_EQ(LogCount("checksum failed expected "), 1);
      EXPECT_FALSE(platform::FileExists(file));
      EXPECT_TRUE(platform::FileExists(file + ".bak"));
      EXPECT_FALSE(HasEntry(tag));
    }
    // The row still describes the previous version.
    EXPECT_EQ(Text("select param from tag where id = ?", {tag}), "old-arg");
  }
}

TEST_F(PluginTest, StopAndOtherSignalsRecordTheRow) {
  Plugin("s", "s");
  MqMsg start = SysTask("s", "start", "s", "x");
  EXPECT_FALSE(System(start));
  const int pid = Pid("s");
  ASSERT_GT(pid, 0);
  MqMsg stop = SysTask("s", "stop", "s");
  EXPECT_FALSE(System(stop));
  ASSERT_TRUE(WaitUntil([&] { return !Running(pid); }));
  EXPECT_FALSE(HasEntry("s"));
  EXPECT_EQ(daemon->Table(2), Json::object());
  EXPECT_EQ(Int("select status from tag where id = 's'"), 2);
  EXPECT_EQ(LogCount("RESTART!!!!!!!"), 0);

  // Nothing recorded for the tag: the stop kills by tag, succeeds, and a new
  // row gets state 1; an unknown signal only records and reports.
  MqMsg fresh = SysTask("never", "stop", "never/p");
  EXPECT_FALSE(System(fresh));
  EXPECT_EQ(Int("select status from tag where id = 'never'"), 1);
  MqMsg other = SysTask("never", "reload", "never/p", "new");
  EXPECT_FALSE(System(other));
  EXPECT_EQ(Int("select status from tag where id = 'never'"), 1);
  EXPECT_EQ(Text("select param from tag where id = 'never'"), "new");
  Next(systemReports);
  Next(systemReports);
  EXPECT_EQ(Next(systemReports)["status"], 1);
  EXPECT_EQ(Next(systemReports)["status"], 1);

  // No report wanted: none sent, report_status stays 0, rows as usual.
  MqMsg quiet = SysTask("quiet", "stop", "quiet");
  quiet.NeedReport = 0;
  EXPECT_FALSE(System(quiet));
  EXPECT_EQ(Int("select report_status from task_record where id = ?", {quiet.TaskId}), 0);
  EXPECT_EQ(Int("select status from task_record where id = ?", {quiet.TaskId}), 1);
  EXPECT_FALSE(client.Get(systemReports, 300ms).has_value());
}

TEST_F(PluginTest, BadPluginInputFailsTheTaskAndTouchesNothingOutside) {
  const std::string outside = tmp / "outside";
  testsupport::WriteText(outside, "keep");
  EXPECT_FALSE(platform::MakeDirs(PluginDir + "adir"));
  testsupport::WriteText(PluginDir + "plain", "#!/bin/sh\nexit 0\n");  // not executable
  testsupport::WriteText(PluginDir + "empty", "");
  ::chmod((PluginDir + "empty").c_str(), 0755);
  const std::string noExe = Serve("noexe.zip", "other-file", "x");
  struct Case {
    std::string what, signal, addr;
  } cases[] = {
      {"climbs out", "publish", "../outside"},
      {"climbs out deeper", "publish", "a/../../outside"},
      {"missing", "start", "missing"},
      {"not executable", "start", "plain"},
      {"empty", "start", "empty"},
      {"directory", "publish", "adir"},
      {"archive without the file", "publish", "wanted"},
  };
  auto openFds = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists();
    return n;
  };
  const int fdsBefore = openFds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MqMsg m = SysTask("bad", c.signal, c.addr);
    m.ImageUrl = http->Url("noexe.zip");
    m.ImageSum = noExe;
    EXPECT_FALSE(System(m));
    EXPECT_EQ(Next(systemReports)["status"], 2);
    EXPECT_EQ(Int("select status from task_record where id = ?", {m.TaskId}), 2);
    EXPECT_FALSE(HasEntry("bad"));
  }
  EXPECT_EQ(openFds(), fdsBefore);
  EXPECT_EQ(testsupport::ReadText(outside), "keep");
  EXPECT_FALSE(platform::FileExists(outside + ".bak"));
  EXPECT_TRUE(platform::IsDir(PluginDir + "adir"));

  // Without an ImageAddr the task is dropped unrecorded.
  MqMsg none = SysTask("bad", "publish", "");
  EXPECT_FALSE(System(none));
  EXPECT_EQ(Int("select count(*) from task_record where id = ?", {none.TaskId}), 0);
  EXPECT_FALSE(client.Get(systemReports, 300ms).has_value());
}

TEST_F(PluginTest, AgentUpdateHandsOffOrTimesOut) {
  MqMsg m = SysTask("agent", "publish", "");
  m.Version = "2.0-force";
  m.ImageUrl = "http://example.invalid/agent.zip";
  bool acked = false;
  msgq::Delivery d;
  d.AckFn = [&] {
    acked = true;
    return platform::Error();
  };
  EXPECT_TRUE(systemPluginHandler(*msgq::GetConnection("publish"), m, d, "mid-update"));
  EXPECT_TRUE(acked);
  EXPECT_EQ(testsupport::ReadText(tmp / "messageid"), "mid-update");
  ASSERT_TRUE(WaitUntil([&] { return daemon->Messages(255).size() == 1; }));
  auto handed = daemon->Messages(255);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].MsgBody, EncodeMqMsg(m));
  EXPECT_EQ(Int("select status from task_record where id = ?", {m.TaskId}), 0);
  EXPECT_EQ(LogCount("checkSql2Restart does not finish"), 0);

  MqMsg slow = SysTask("agent", "publish", "");
  slow.Version = "2.1";
  AllFree = false;
  platform::testing::ResetSleptTotal();
  EXPECT_FALSE(systemPluginHandler(*msgq::GetConnection("publish"), slow, d, "mid-slow"));
  EXPECT_EQ(LogCount("checkSql2Restart does not finish, wait 1 Minute... times:"), 31);
  EXPECT_EQ(LogCount("times:[30]"), 1);
  EXPECT_EQ(platform::SleptTotal(), std::chrono::minutes(31));
  EXPECT_EQ(LogCount("updateAgent failed timeout"), 1);
  Json r = Next(systemReports);
  EXPECT_EQ(KeysOf(r), (std::set<std::string>{"taskId", "sn", "tag", "signal", "version", "status",
                                              "businessId", "versionId", "fanout", "pipe"}));
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(Int("select status from task_record where id = ?", {slow.TaskId}), 0);
  EXPECT_TRUE(AllFree.load());
  EXPECT_EQ(daemon->Messages(255).size(), 1u);
}

TEST_F(PluginTest, SupervisorRestartsTenTimesThenGivesUpAndClearsTheEntry) {
  const std::string file = PluginDir + "crash";
  testsupport::WriteText(file, "#!/bin/sh\necho run >> " + tmp / "runs" + "\nexit 3\n");
  ::chmod(file.c_str(), 0755);
  EXPECT_FALSE(System(SysTask("crash", "start", "crash")));
  EXPECT_EQ(Next(systemReports)["status"], 1);

  Json report = NextFailure(errorReports);
  EXPECT_EQ(NextFailure(askReports), report);
  EXPECT_EQ(KeysOf(report), (std::set<std::string>{"Flag", "Mode", "Msg", "MsgId", "Organization",
                                                   "Pipe", "Sn", "Tag", "TimeStamp", "Vendor"}));
  EXPECT_EQ(report["Flag"], 5);
  EXPECT_EQ(report["MsgId"], 200);
  EXPECT_EQ(report["Msg"], "crash 启动失败 ");
  EXPECT_EQ(report["Tag"], "crash");
  EXPECT_EQ(report["Vendor"], msgq::Vendor);
  EXPECT_EQ(LogCount("RESTART!!!!!!!"), 10);
  std::string runs;
  for (int i = 0; i < 11; ++i) runs += "run\n";
  EXPECT_EQ(Lines(tmp / "runs"), runs);
  // The dead process's id is gone from the table and from the daemon's copy.
  EXPECT_FALSE(HasEntry("crash"));
  ASSERT_TRUE(WaitUntil([&] { return daemon->Messages(254).size() == 12; }));
  auto tables = daemon->Messages(254);  // the start, ten restarts, the give-up
  std::set<int> pids;
  for (std::size_t i = 0; i < 11; ++i)
    pids.insert(Json::parse(tables[i].MsgBody)["crash"]["Pid"].get<int>());
  EXPECT_EQ(pids.size(), 11u);
  EXPECT_EQ(daemon->Table(), Json::object());
  EXPECT_EQ(platform::SleptTotal(), std::chrono::seconds(50));
}

TEST_F(PluginTest, StopDuringARestartPauseKillsTheNewProcess) {
  platform::testing::SetClockSpeed(10);  // a 0.5 s pause to arrive in
  Plugin("pause", "pause");
  EXPECT_FALSE(System(SysTask("pause", "start", "pause")));
  const int first = Pid("pause");
  ::kill(first, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return LogCount("RESTART!!!!!!!") == 1; }));
  EXPECT_FALSE(System(SysTask("pause", "stop", "pause")));
  EXPECT_FALSE(HasEntry("pause"));
  EXPECT_EQ(daemon->Table(3), Json::object());
  // The restarted process got the stop and its supervisor reaped it and
  // ended without another restart.
  auto tables = daemon->Messages(254);
  ASSERT_EQ(tables.size(), 3u);  // start, restart, stop
  const int second = Json::parse(tables[1].MsgBody)["pause"]["Pid"].get<int>();
  EXPECT_NE(second, first);
  ASSERT_TRUE(WaitUntil([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(second), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
  }));
  { std::lock_guard lk(Mutex); }
  EXPECT_EQ(LogCount("RESTART!!!!!!!"), 1);
}

TEST_F(PluginTest, RestorationDecidesPerRowWhatToFetchAndStart) {
  const std::string body = PluginBody("r");
  const std::string sum = BodyMd5(body);
  std::string upperSum = sum;
  std::transform(upperSum.begin(), upperSum.end(), upperSum.begin(), ::toupper);
  const std::optional<std::string> missing;
  struct Row {
    std::string id;
    std::optional<std::string> content;  // none: no file
    std::string type;
    int status;
    bool download;    // url and archive digest recorded
    std::string bin;  // the file's recorded digest
  };
  const std::vector<Row> rows = {
      {"missing", missing, "plugin", 1, true, sum},
      {"empty-data", "", "plugin", 1, true, sum},
      {"empty-nodata", "", "plugin", 1, true, ""},
      {"altered", "#!/bin/sh\nexit 1\n", "plugin", 1, true, sum},
      {"upper", body, "plugin", 1, false, upperSum},
      {"nocheck", body, "plugin", 1, false, ""},
      {"stopped", body, "plugin", 2, false, ""},
      {"biz", body, "business", 1, false, ""},
      {"agent", body, "plugin", 1, false, ""},
  };
  for (const auto& r : rows) {
    const std::string file = PluginDir + r.id;
    if (r.content) {
      testsupport::WriteText(file, *r.content);
      ::chmod(file.c_str(), 0755);
    }
    const std::string zipSum = Serve(r.id + ".zip", r.id, body);
    ASSERT_FALSE(db::Operation(
        "insert into tag(id, sn, version, param, status, name, checksum, type, businessId, "
        "versionId, create_time, reserve_str_1, reserve_str_2, reserve_str_3) values(?, ?, '1', "
        "?, ?, ?, ?, ?, 1, 1, 0, ?, ?, ?)",
        {r.id, msgq::Sn, "arg-" + r.id, r.status, file, r.bin, r.type,
         r.download ? http->Url(r.id + ".zip") : "", r.download ? zipSum : "", r.bin}));
  }
  const int before = http->Requests();
  CheckSql2RestartAllPlugin(*msgq::GetConnection("publish"));

  EXPECT_EQ(http->Requests() - before, 3);  // missing, empty with data, altered
  const std::set<std::string> started = {"missing", "empty-data", "altered", "upper", "nocheck"};
  std::set<std::string> running;
  {
    std::lock_guard lk(Mutex);
    for (const auto& [tag, st] : PluginCmdMap) running.insert(tag);
  }
  EXPECT_EQ(running, started);
  EXPECT_EQ(LogCount("success start from sql "), 5);
  ASSERT_TRUE(WaitUntil([&] { return daemon->Messages(254).size() == 5; }));
  EXPECT_EQ(daemon->Table().size(), 5u);
  std::set<std::string> args;
  ASSERT_TRUE(WaitUntil([&] {
    std::istringstream in(Lines(tmp / "args.r"));
    args.clear();
    for (std::string line; std::getline(in, line);) args.insert(line);
    return args.size() == started.size();
  }));
  for (const auto& id : started) EXPECT_EQ(args.count("1:arg-" + id), 1u) << id;

  Json nf = NextFailure(errorReports);
  EXPECT_EQ(NextFailure(askReports), nf);
  EXPECT_EQ(nf["Flag"], 6);
  EXPECT_EQ(nf["Msg"], "empty-nodata 启动失败 file not found");
  EXPECT_EQ(nf["Tag"], "empty-nodata");
}

TEST_F(PluginTest, CommandOutputsAndFailures) {
  Script("ok.sh", "echo \"out $#:$1\"");
  Script("fail.sh", "echo X; echo Y >&2; exit 1");
  Script("flood.sh", "head -c 3145728 /dev/zero | tr '\\0' a; head -c 2097152 /dev/zero >&2");
  const std::string zipSum = ServeScript("cmd.zip", "fetched.sh", "#!/bin/sh\necho fetched\n");
  const std::string cap(1 << 20, 'a');
  struct Case {
    std::string what, signal, addr, param;
    int status, exitCode;
    std::string result;
    bool cause = false;  // a failure before any output: result holds its reason
  } cases[] = {
      {"success", "run", "ok.sh", "a b;|c", 1, 0, "out 1:a b;|c\n"},
      {"both streams", "run", "fail.sh", "", 2, 1, "Y\n-X\n"},
      {"empty signal", "", "ok.sh", "", 1, 0, ""},
      {"missing script", "run", "absent.sh", "", 2, 2, "absent.sh: No such file or directory",
       true},
      {"download first", "publish-now", "fetched.sh", "", 1, 0, "fetched\n"},
      {"no script named", "run", "", "", 2, 2, "command task names no script", true},
      {"empty signal, no script", "", "", "", 2, 2, "command task names no script", true},
      {"output cut", "run", "flood.sh", "", 1, 0, cap + "\n[output cut at 1048576 bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MqMsg m = Task("c-" + platform::UuidV4().substr(0, 8), "cmd", c.signal, c.addr, c.param);
    m.ScriptType = "command";
    m.NeedReport = 1;
    m.ScriptUrl = http->Url("cmd.zip");
    m.ScriptSum = zipSum;
    Command(m);
    Json r = Next(commandReports);
    EXPECT_EQ(r["taskId"], m.TaskId);
    EXPECT_EQ(r["sn"], msgq::Sn);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["exitCode"], c.exitCode);
    if (c.cause) {
      EXPECT_NE(r["result"].get<std::string>().find(c.result), std::string::npos) << r["result"];
    } else {
      EXPECT_EQ(r["result"], c.result);
    }
    EXPECT_EQ(r["dockerParamStr"], c.param);
    EXPECT_EQ(Int("select status from task_record where id = ? and sn = ?", {m.TaskId, msgq::Sn}),
              c.status);
  }

  // The two file writers: relative paths land below the business directory.
  MqMsg w = Task("w1", "cmd", "writeConfig", "conf/x.yaml", "a: 1\n");
  w.ScriptType = "command";
  ASSERT_FALSE(platform::MakeDirs(bizDir + "conf"));
  Command(w);
  EXPECT_EQ(testsupport::ReadText(bizDir + "conf/x.yaml"), "a: 1\n");
  MqMsg ip = Task("ip1", "cmd", "downloadIP", "", "1.2.3.4\n");
  ip.ScriptType = "command";
  Command(ip);
  EXPECT_EQ(testsupport::ReadText(tmp / "downloadIP"), "1.2.3.4\n");
  EXPECT_EQ(Int("select status from task_record where id = 'ip1'"), 1);
}

TEST_F(PluginTest, ARowOfAnotherSerialGivesTheRestartNoArgument) {
  Plugin("foreign", "foreign");
  MqMsg start = SysTask("foreign", "start", "foreign", "P");
  start.Sn = "ANOTHER-SN";  // the row is written with the message's serial
  EXPECT_FALSE(System(start));
  const int pid = Pid("foreign");
  ASSERT_TRUE(WaitUntil([&] { return Args("foreign") == "1:P\n"; }));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return Args("foreign") == "1:P\n0:\n"; }));
  EXPECT_EQ(Text("select sn from tag where id = 'foreign'"), "ANOTHER-SN");
}

TEST_F(PluginTest, GlobalConfigChangesParametersAndRestartsThePlugin) {
  Plugin("g", "g");
  MqMsg start = SysTask("g", "start", "g", "Old");
  EXPECT_FALSE(System(start));
  const int pid = Pid("g");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return Args("g") == "1:Old\n"; }));
  auto config = [&](const std::string& payload) {
    MqMsg m = Task("gc-" + platform::UuidV4().substr(0, 8), "", "globalConfig", "", payload);
    m.ScriptType = "command";
    m.NeedReport = 1;
    Command(m);
    return Next(commandReports);
  };

  // A change of letter case only: nothing changes, nothing is killed.
  EXPECT_EQ(config(R"({"g":"OLD"})")["status"], 1);
  EXPECT_EQ(Text("select param from tag where id = 'g'"), "Old");
  EXPECT_TRUE(Running(pid));

  // A real change: row updated, the plugin killed and restarted with it;
  // an id without a row of this box is skipped.
  Json r = config(R"({"g":"New value","ghost":"x"})");
  EXPECT_EQ(r["status"], 1);
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(LogCount("fail to save plugin_param, no record:"), 1);
  EXPECT_EQ(Text("select param from tag where id = 'g'"), "New value");
  ASSERT_TRUE(WaitUntil([&] { return Args("g") == "1:Old\n1:New value\n"; }));
  ASSERT_TRUE(WaitUntil([&] { return Pid("g") != pid; }));
  EXPECT_EQ(LogCount("RESTART!!!!!!!"), 1);

  // Payloads that are not an object of strings fail the task.
  for (const std::string bad : {"[1]", "\"text\"", "not json", R"({"g":5})"}) {
    Json f = config(bad);
    EXPECT_EQ(f["status"], 2) << bad;
    EXPECT_EQ(f["exitCode"], 2) << bad;
  }
  EXPECT_EQ(Text("select param from tag where id = 'g'"), "New value");
}

// A plugin script that stays its interpreter's process (no exec), so its
// command line keeps naming its file.
std::string StayingScript(const std::string& shebang) {
  return shebang + "\nwhile :; do sleep 1; done\n";
}

// Processes whose command line runs file directly or through an interpreter.
// A copy's shell forking for its next `sleep` is not another copy: the child
// keeps the command line until it execs, so one whose parent matches too is
// not counted.
int Copies(const std::string& file) {
  std::set<pid_t> matching;
  std::vector<pid_t> parents;
  for (const auto& p : platform::ListProcesses(platform::kProcCmdline | platform::kProcParent)) {
    if ((!p.argv.empty() && p.argv[0] == file) || (p.argv.size() > 1 && p.argv[1] == file)) {
      matching.insert(p.pid);
      parents.push_back(p.ppid);
    }
  }
  int n = 0;
  for (pid_t parent : parents) n += matching.count(parent) == 0 ? 1 : 0;
  return n;
}

TEST_F(PluginTest, StopWithoutAnEntryReachesEveryFormOfThePlugin) {
  ASSERT_EQ(::getpid(), 1) << "runs inside its own PID namespace";
  const std::string configured = PluginDir;
  const std::string real = tmp / "real-plugins/";
  ASSERT_FALSE(platform::MakeDirs(real));
  ASSERT_EQ(::symlink(real.c_str(), (tmp / "linked").c_str()), 0);
  platform::SpawnOptions quiet;
  quiet.out = quiet.err = platform::Stream::Null;
  auto start = [&](std::vector<std::string> argv) {
    return std::shared_ptr<platform::Process>(platform::Process::Start(argv, quiet).Value());
  };
  auto write = [](const std::string& path, const std::string& body) {
    EXPECT_FALSE(platform::MakeDirs(path.substr(0, path.rfind('/'))));
    EXPECT_FALSE(platform::WriteFile(path, body, 0755));
  };
  const std::string holder = tmp / "holder.sh";
  write(holder, StayingScript("#!/bin/sh"));
  // The plugin directory reached through a link, and by a relative form.
  for (const std::string& dir : {tmp / "linked/", tmp / "x/../real-plugins/"}) {
    SCOPED_TRACE(dir);
    ASSERT_FALSE(platform::MakeDirs(tmp / "x"));
    PluginDir = dir;
    write(real + "envp/run.sh", StayingScript("#!/usr/bin/env sh"));
    write(real + "direct/run.sh", StayingScript("#!/bin/sh"));
    write(real + "native/native", platform::ReadFile("/bin/sleep").Value());
    write(real + "other/run.sh", StayingScript("#!/usr/bin/env sh"));
    // Started as a task would (the configured path) or by the resolved one.
    std::vector<std::shared_ptr<platform::Process>> plugins = {
        start({dir + "envp/run.sh", "a"}),
        start({dir + "direct/run.sh"}),
        start({real + "native/native", "1000"}),
    };
    std::vector<std::shared_ptr<platform::Process>> bystanders = {
        start({holder, dir + "envp/run.sh"}),
        start({"/bin/sh", holder, dir + "direct/run.sh"}),
        start({dir + "other/run.sh"}),
        start({real + "other/run.sh"}),
    };
    ASSERT_TRUE(WaitUntil([&] {
      return Copies(dir + "envp/run.sh") == 1 && Copies(dir + "direct/run.sh") == 1 &&
             Copies(real + "native/native") == 1;
    }));
    for (const std::string tag : {"envp", "direct", "native"}) {
      const std::string rel = tag == "native" ? "native/native" : tag + "/run.sh";
      EXPECT_FALSE(System(SysTask(tag, "stop", rel)));
      EXPECT_EQ(Next(systemReports)["status"], 1);
    }
    for (const auto& p : plugins) EXPECT_EQ((p->Wait().Value() & 0x7f), SIGTERM) << p->Pid();
    for (const auto& p : bystanders) EXPECT_TRUE(Running(p->Pid())) << p->Pid();
    for (const auto& p : bystanders) {
      ::kill(p->Pid(), SIGKILL);
      (void)p->Wait();
    }
  }
  PluginDir = configured;
}

TEST_F(PluginTest, SpentBudgetNeverReportsAPluginStoppedReplacedOrReconfigured) {
  const std::string body = StayingScript("#!/bin/sh");
  const std::string zipSum = Serve("spent.zip", "spent", body);
  // A chain that has used up its ten restarts, with a healthy process.
  auto spent = [&](const std::string& tag) {
    const std::string file = PluginDir + tag;
    testsupport::WriteText(file, body);
    ::chmod(file.c_str(), 0755);
    std::shared_ptr<platform::Process> p = startPluginProcess(file, "").Value();
    const pid_t pid = p->Pid();
    {
      std::lock_guard lk(Mutex);
      PluginCmdMap[tag] = msgq::PluginStatus{1, static_cast<int>(pid)};
    }
    platform::Go("supervise", [tag, p, file, pid]() mutable {
      WaitDefunct(tag, std::move(p), file, "", kMaxPluginRestarts, pid);
    });
    return pid;
  };
  auto reaped = [](pid_t pid) {
    return WaitUntil([pid] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
    });
  };

  const pid_t stopped = spent("spent-stop");
  EXPECT_FALSE(System(SysTask("spent-stop", "stop", "spent-stop")));
  ASSERT_TRUE(reaped(stopped));

  const pid_t upgraded = spent("spent");
  MqMsg publish = SysTask("spent", "publish", "spent");
  publish.ImageUrl = http->Url("spent.zip");
  publish.ImageSum = zipSum;
  EXPECT_FALSE(System(publish));
  ASSERT_TRUE(reaped(upgraded));
  EXPECT_GT(Pid("spent"), 0);
  EXPECT_NE(Pid("spent"), upgraded);

  // A parameter change restarts the plugin without spending anything.
  const pid_t reconfigured = spent("spent-cfg");
  ASSERT_FALSE(db::Operation(
      "insert into tag(id, sn, version, param, status, name, checksum, type, create_time) "
      "values('spent-cfg', ?, '1', 'old', 1, ?, '', 'plugin', 0)",
      {msgq::Sn, PluginDir + "spent-cfg"}));
  MqMsg cfg = Task("cfg-1", "", "globalConfig", "", R"({"spent-cfg":"new"})");
  cfg.ScriptType = "command";
  Command(cfg);
  ASSERT_TRUE(reaped(reconfigured));
  ASSERT_TRUE(WaitUntil([&] { return Pid("spent-cfg") != reconfigured; }));
  EXPECT_TRUE(Running(Pid("spent-cfg")));

  { std::lock_guard lk(Mutex); }
  EXPECT_EQ(LogCount("RESTART!!!!!!!"), 1);
  EXPECT_EQ(Log().find("启动失败"), std::string::npos);
}

TEST_F(PluginTest, SomethingOtherThanAFileAtThePluginPathFailsThePublish) {
  const std::string fifo = PluginDir + "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_FALSE(platform::MakeDirs(PluginDir + "dir"));
  ASSERT_EQ(::symlink("/dev/null", (PluginDir + "device").c_str()), 0);
  const int before = http->Requests();
  for (const std::string tag : {"fifo", "dir", "device"}) {
    MqMsg m = SysTask(tag, "publish", tag);
    m.ImageUrl = http->Url(tag + ".zip");
    EXPECT_FALSE(System(m));
    EXPECT_EQ(Next(systemReports)["status"], 2) << tag;
    EXPECT_FALSE(platform::FileExists(PluginDir + tag + ".bak")) << tag;
    EXPECT_EQ(Int("select count(*) from tag where id = ?", {tag}), 0) << tag;
  }
  EXPECT_EQ(LogCount("system task refused: "), 3);
  EXPECT_EQ(http->Requests(), before);
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(PluginTest, ANulInAPathOrArgumentOrAnOverlongTagRefusesTheTask) {
  Plugin("nul", "nul");
  Script("cmd.sh", "echo ran >> " + tmp / "cmd.ran");
  const std::string nul("x\0y", 3);
  struct Case {
    std::string what, kind, tag, addr, param, signal;
  } cases[] = {
      {"system tag", "system", "nul" + nul, "nul", "", "start"},
      {"system imageAddr", "system", "nul", "nul" + nul, "", "start"},
      {"system dockerParamStr", "system", "nul", "nul", "p" + nul, "start"},
      {"system tag of 256 bytes", "system", std::string(256, 't'), "nul", "", "start"},
      {"command scriptAddr", "command", "c", "cmd.sh" + nul, "", "run"},
      {"command dockerParamStr", "command", "c", "cmd.sh", "p" + nul, "run"},
      {"writeConfig path", "command", "c", "conf" + nul + "/x", "data", "writeConfig"},
      {"globalConfig value", "command", "", "", "{\"nul\":\"a\\u0000b\"}", "globalConfig"},
      {"business dockerParamStr", "business", "b", "cmd.sh", "p" + nul, "publish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MqMsg m;
    if (c.kind == "system") {
      m = SysTask(c.tag, c.signal, c.addr, c.param);
      EXPECT_FALSE(System(m));
      EXPECT_EQ(Next(systemReports)["status"], 2);
    } else if (c.kind == "business") {
      m = Task("n-" + platform::UuidV4().substr(0, 8), c.tag, c.signal, c.addr, c.param);
      businessHandler(*msgq::GetConnection("publish"), m, true);
    } else {
      m = Task("n-" + platform::UuidV4().substr(0, 8), c.tag, c.signal, c.addr, c.param);
      m.ScriptType = "command";
      m.NeedReport = 1;
      Command(m);
      EXPECT_EQ(Next(commandReports)["status"], 2);
    }
    EXPECT_EQ(Int("select status from task_record where id = ?", {m.TaskId}), 2);
  }
  EXPECT_FALSE(HasEntry("nul"));
  EXPECT_FALSE(platform::FileExists(tmp / "args.nul"));
  EXPECT_FALSE(platform::FileExists(tmp / "cmd.ran"));
  EXPECT_FALSE(platform::FileExists(bizDir + "conf"));
  EXPECT_EQ(Int("select count(*) from tag"), 0);
}

TEST_F(PluginTest, APluginTableTooLargeForTheDaemonIsNotSent) {
  const std::size_t before = daemon->Messages(254).size();
  {
    std::lock_guard lk(Mutex);
    for (int i = 0; i < 400; ++i) {
      PluginCmdMap[std::to_string(i) + std::string(255, 't')] = msgq::PluginStatus{1, 0};
    }
    mirrorPluginTableLocked();
    PluginCmdMap.clear();
    mirrorPluginTableLocked();
  }
  ASSERT_TRUE(WaitUntil([&] { return daemon->Messages(254).size() == before + 1; }));
  EXPECT_EQ(daemon->Table(), Json::object());
  EXPECT_EQ(LogCount("plugin table too large for the daemon, not sent "), 1);
}

TEST_F(PluginTest, OneCopyOfEachPluginAcrossRestartsStartsAndAStopDuringRestoration) {
  ASSERT_EQ(::getpid(), 1) << "runs inside its own PID namespace";
  const std::string file = PluginDir + "dup";
  testsupport::WriteText(file, StayingScript("#!/bin/sh"));
  ::chmod(file.c_str(), 0755);
  // Rows of two serial numbers and a second row with an empty version.
  for (const auto& [sn, version, param, time] :
       std::vector<std::tuple<std::string, std::string, std::string, int>>{
           {"OLD-SN", "1", "old", 1}, {msgq::Sn, "", "empty", 2}, {msgq::Sn, "2", "new", 3}}) {
    ASSERT_FALSE(db::Operation(
        "insert into tag(id, sn, version, param, status, name, checksum, type, create_time) "
        "values('dup', ?, ?, ?, 1, ?, '', 'plugin', ?)",
        {sn, version, param, file, time}));
  }
  // What the daemon does between two workers: its stop of the table's ids.
  auto workerRestart = [&] {
    std::vector<pid_t> pids;
    {
      std::lock_guard lk(Mutex);
      for (auto& [tag, st] : PluginCmdMap) {
        st.Status = 0;
        ::kill(st.Pid, SIGTERM);
        pids.push_back(st.Pid);
      }
    }
    for (pid_t pid : pids) {
      EXPECT_TRUE(WaitUntil([pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
      }));
    }
    std::lock_guard lk(Mutex);
    PluginCmdMap.clear();
  };
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    workerRestart();
    CheckSql2RestartAllPlugin(*msgq::GetConnection("publish"));
    ASSERT_TRUE(WaitUntil([&] { return Copies(file) == 1; }));
    EXPECT_EQ(Copies(file), 1);
    std::lock_guard lk(Mutex);
    EXPECT_EQ(PluginCmdMap.size(), 1u);
  }
  // "start" for the running plugin replaces it.
  const int first = Pid("dup");
  EXPECT_FALSE(System(SysTask("dup", "start", "dup", "new")));
  EXPECT_NE(Pid("dup"), first);
  // The pause after the stop is instant here: the old copy may still be
  // ending while the new one is not yet running its file.
  const std::string firstCmdline = "/proc/" + std::to_string(first) + "/cmdline";
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream old(firstCmdline);
    return old.peek() == std::ifstream::traits_type::eof() && Copies(file) == 1;
  }));
  EXPECT_EQ(Copies(file), 1);

  // A stop that arrives while the restoration is held up on another plugin.
  workerRestart();
  auto slow = LockPlugin("slow");
  ASSERT_FALSE(db::Operation(
      "insert into tag(id, sn, version, param, status, name, checksum, type, create_time) "
      "values('slow', ?, '1', '', 1, ?, '', 'plugin', 9)",
      {msgq::Sn, PluginDir + "slow"}));
  std::thread restoration([] { CheckSql2RestartAllPlugin(*msgq::GetConnection("publish")); });
  ASSERT_TRUE(WaitUntil([&] { return LogCount("CheckSql2RestartAllPlugin") == 4; }));
  std::this_thread::sleep_for(200ms);  // let it read its rows
  EXPECT_FALSE(System(SysTask("dup", "stop", "dup")));
  slow.unlock();
  restoration.join();
  EXPECT_FALSE(HasEntry("dup"));
  EXPECT_EQ(Copies(file), 0);
  EXPECT_EQ(Int("select count(*) from tag where id = 'dup' and status = 1"), 0);
}

}  // namespace
}  // namespace agent::publish
