#include "publish/business.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "db/db.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "tests/publish/fixture.hpp"

namespace agent::publish {
namespace {

using namespace std::chrono_literals;
using testing::PublishFixture;

class BusinessTest : public PublishFixture {
 protected:
  // A script that appends its argument to args.txt and exits with code.
  std::string Recorder(const std::string& name, int code = 0) {
    return Script(
        name, "printf '%s\\n' \"$1\" >> " + tmp / "args.txt" + "\nexit " + std::to_string(code));
  }
  std::string Args() { return Lines(tmp / "args.txt"); }
  long long TaskStatus(const std::string& id) {
    return Int("select status from task_record where id = ?", {id});
  }
};

TEST_F(BusinessTest, DownloadsAMissingScriptRunsItAndRecordsSuccess) {
  const std::string body = "#!/bin/sh\nprintf '%s' \"$1\" > " + tmp / "args.txt" + "\n";
  MqMsg m = Task("t1", "biz", "publish", "app/run.sh", R"({"signal":"publish","a":"b c"})");
  m.ScriptUrl = http->Url("app.zip");
  m.ScriptSum = ServeScript("app.zip", "app/run.sh", body);
  m.ScriptBinSum = BodyMd5(body);
  m.NeedReport = 1;
  businessHandler(Offline(), m, true);

  EXPECT_EQ(Args(), R"({"signal":"publish","a":"b c"})");
  EXPECT_EQ(TaskStatus("t1"), 1);
  EXPECT_EQ(Int("select report_status from task_record where id = 't1'"), 1);
  EXPECT_EQ(Int("select need_report from task_record where id = 't1'"), 1);
  struct stat st {};
  ASSERT_EQ(::stat((bizDir + "app/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);
  EXPECT_EQ(LogCount("isNeedDownload:[true]"), 1);
  EXPECT_EQ(LogCount("business success!!"), 1);

  // The same task again: the file on disk matches, no second download.
  m.TaskId = "t2";
  businessHandler(Offline(), m, true);
  EXPECT_EQ(http->Requests(), 1);
  EXPECT_EQ(LogCount("isNeedDownload:[false]"), 1);
}

// Every way a task can fail ends in task_record status 2 and the exit code
// the report carries.
TEST_F(BusinessTest, FailuresAreRecordedWithTheirExitCode) {
  Recorder("three.sh", 3);
  Script("killed.sh", "kill -9 $$");
  const std::string plain = Recorder("plain.sh");
  ::chmod(plain.c_str(), 0644);
  ServeScript("s.zip", "fetched.sh", "#!/bin/sh\n");
  struct Case {
    std::string id, addr, url, sum;
    int exitCode;
    std::string logged;
  } cases[] = {
      {"exit3", "three.sh", "", "", 3, "err output:"},
      {"killed", "killed.sh", "", "", 0, "err output:"},
      {"noexec", "plain.sh", "", "", 2, "Permission denied"},
      {"missing", "nothere.sh", "", "", 2, "fail to download script :"},
      {"badsum", "fetched.sh", http->Url("s.zip"), std::string(32, 'f'), 2,
       "fail to download script :"},
      {"noscript", "", "", "", 2, "business task names no script"},
  };
  for (const auto& c : cases) {
    const std::string exitLog = "exitCode[" + std::to_string(c.exitCode) + "]";
    const int before = LogCount(exitLog);
    MqMsg m = Task(c.id, "biz", "publish", c.addr, "{}");
    m.ScriptUrl = c.url;
    m.ScriptSum = c.sum;
    if (platform::FileExists(bizDir + c.addr) && !c.addr.empty()) {
      m.ScriptBinSum = BodyMd5(testsupport::ReadText(bizDir + c.addr));
    }
    businessHandler(Offline(), m, true);
    EXPECT_EQ(TaskStatus(c.id), 2) << c.id;
    EXPECT_GE(LogCount(c.logged), 1) << c.id;
    EXPECT_EQ(LogCount(exitLog), before + 1) << c.id;
    EXPECT_EQ(LogCount("business failed!!"), &c - cases + 1) << c.id;
  }
  EXPECT_FALSE(platform::FileExists(bizDir + "fetched.sh"));
  EXPECT_EQ(http->Requests(), 12);
}

TEST_F(BusinessTest, EmptySignalRecordsTheTaskAndDoesNothingElse) {
  Recorder("run.sh");
  MqMsg m = Task("t1", "biz", "", "run.sh", "{}");
  m.ScriptUrl = http->Url("nothing.zip");
  businessHandler(Offline(), m, true);
  EXPECT_EQ(TaskStatus("t1"), 1);
  EXPECT_EQ(Args(), "");
  EXPECT_EQ(http->Requests(), 0);
  EXPECT_EQ(LogCount("exitCode[0]"), 1);
}

TEST_F(BusinessTest, RunningCopyIsStoppedButNothingElseInTheDirectory) {
  // Loops keep the shell, and so its command line, alive.
  const std::string run =
      Script("run.sh", "[ \"$1\" = forever ] && while :; do sleep 1; done; exit 0");
  const std::string other = Script("other.sh", "while :; do sleep 1; done");
  auto old = platform::Process::Start({run, "forever"});
  auto bystander = platform::Process::Start({other});
  ASSERT_TRUE(old && bystander);
  MqMsg m = Task("t1", "biz", "publish", run, "{}");
  m.ScriptBinSum = BodyMd5(testsupport::ReadText(run));
  businessHandler(Offline(), m, true);
  EXPECT_EQ(TaskStatus("t1"), 1);
  auto status = (*old)->Wait();
  ASSERT_TRUE(status);
  EXPECT_NE(*status & 0x7f, 0);  // killed

  // A task without a script name must not stop the business directory's processes.
  businessHandler(Offline(), Task("t2", "biz", "publish", "", "{}"), true);
  EXPECT_EQ(TaskStatus("t2"), 2);
  // Still running: only the test's own kill ends it.
  ::kill((*bystander)->Pid(), SIGKILL);
  auto end = (*bystander)->Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end & 0x7f, SIGKILL);
}

TEST_F(BusinessTest, ScriptPathIsMatchedLiterallyWhenStoppingCopies) {
  // As a pattern "r.n.sh" would also match "run.sh": that process must survive.
  const std::string bystanderScript = Script("run.sh", "while :; do sleep 1; done");
  const std::string task = Script("r.n.sh", "exit 0");
  auto bystander = platform::Process::Start({bystanderScript});
  ASSERT_TRUE(bystander);
  MqMsg m = Task("t1", "biz", "publish", task, "{}");
  m.ScriptBinSum = BodyMd5(testsupport::ReadText(task));
  businessHandler(Offline(), m, true);
  EXPECT_EQ(TaskStatus("t1"), 1);
  EXPECT_EQ(::kill((*bystander)->Pid(), 0), 0);
  ::kill((*bystander)->Pid(), SIGKILL);
  auto end = (*bystander)->Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end & 0x7f, SIGKILL);
}

// A path that names no script fails the task before anything is stopped,
// hashed or run: hashing a FIFO or a device never ended, and the copies of a
// directory are every process below it.
TEST_F(BusinessTest, PathThatIsNoRegularFileIsRefused) {
  ASSERT_FALSE(platform::MakeDirs(bizDir + "sub"));
  ASSERT_EQ(::mkfifo((bizDir + "fifo").c_str(), 0644), 0);
  const std::string inside = Script("sub/run.sh", "while :; do sleep 1; done");
  auto bystander = platform::Process::Start({inside, bizDir + "sub"});
  ASSERT_TRUE(bystander);
  struct Case {
    std::string addr;
    std::string why;
  } cases[] = {
      {bizDir + "sub", "a directory"}, {"sub", "a directory"}, {"sub/", "names a directory"},
      {"/", "names a directory"},      {"fifo", "a FIFO"},     {"/dev/zero", "a character device"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    MqMsg m = Task(id, "biz", "publish", c.addr, "{}");
    m.ScriptBinSum = BodyMd5("x");
    m.ScriptUrl = http->Url("none.zip");
    businessHandler(Offline(), m, true);
    EXPECT_EQ(TaskStatus(id), 2) << c.addr;
    EXPECT_EQ(LogCount("business script refused"), n) << c.addr;
    EXPECT_GE(LogCount(c.why), 1) << c.addr;
  }
  EXPECT_EQ(http->Requests(), 0);
  EXPECT_EQ(::kill((*bystander)->Pid(), 0), 0);
  ::kill((*bystander)->Pid(), SIGKILL);
  (void)(*bystander)->Wait();
}

// Stopping copies matches the path as a whole argument or as the executable,
// never as a substring. It signals by process table, so it runs in a PID
// namespace of its own (started by the test below) where only its own
// processes can be hit.
TEST(StopRunningCopies, InsideAPidNamespace) {
  if (::getpid() != 1) GTEST_SKIP() << "runs in its own PID namespace, see OnlyWholeMatches";
  testsupport::TempDir tmp;
  const std::string biz = tmp / "biz/";
  ASSERT_FALSE(platform::MakeDirs(biz + "abc"));
  // The shell forks once and then waits: a shell that forks again and again
  // would show a not-yet-executed copy of itself to the scan now and then.
  auto script = [&](const std::string& name) {
    testsupport::WriteText(biz + name, "#!/bin/sh\nsleep 600 &\nwait\n");
    ::chmod((biz + name).c_str(), 0755);
    return biz + name;
  };
  // Every script's child has become "sleep 600".
  auto sleepers = [] {
    const std::vector<std::string> want = {"sleep", "600"};
    int n = 0;
    for (const auto& p : platform::ListProcesses(platform::kProcCmdline)) n += p.argv == want;
    return n;
  };
  const std::string a = script("a"), abcRun = script("abc/run.sh");
  const std::string sleeper = biz + "sleeper";
  testsupport::WriteText(sleeper, testsupport::ReadText("/bin/sleep"));
  ::chmod(sleeper.c_str(), 0755);

  auto asScript = platform::Process::Start({a});            // /bin/sh <a>
  auto asArgument = platform::Process::Start({abcRun, a});  // <a> as an argument
  auto below = platform::Process::Start({abcRun});          // <a>bc/run.sh
  auto substring = platform::Process::Start({abcRun, "--x=" + a});
  ASSERT_TRUE(asScript && asArgument && below && substring);
  for (int i = 0; i < 500 && sleepers() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sleepers(), 4);
  // The executable itself, started under another name.
  pid_t byExe = 0;
  char arg0[] = "renamed", arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&byExe, sleeper.c_str(), nullptr, nullptr, argv, environ), 0);

  EXPECT_EQ(StopRunningCopies(a), 2);
  EXPECT_EQ(StopRunningCopies(sleeper), 1);
  EXPECT_EQ(StopRunningCopies(biz), 0);
  EXPECT_EQ(StopRunningCopies("/"), 0);
  for (auto* p : {&*asScript, &*asArgument}) {
    auto st = (*p)->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st & 0x7f, SIGTERM);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(byExe, &st, 0), byExe);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  for (auto* p : {&*below, &*substring}) {
    EXPECT_EQ(::kill((*p)->Pid(), 0), 0) << "a bystander was stopped";
    ::kill((*p)->Pid(), SIGKILL);
    (void)(*p)->Wait();
  }
}

TEST(StopRunningCopies, OnlyWholeMatches) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto r = testsupport::RunProgram({"unshare", "--pid", "--fork", "--mount-proc", self,
                                    "--gtest_filter=StopRunningCopies.InsideAPidNamespace"},
                                   {}, std::chrono::seconds(60));
  if (r.status != 0 && r.out.find("InsideAPidNamespace") == std::string::npos) {
    GTEST_SKIP() << "no PID namespace here: " << r.err;
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(BusinessTest, BackgroundChildOfTheScriptDoesNotHoldTheTask) {
  const std::string run =
      Script("run.sh", "sleep 600 & echo $! > " + tmp / "child.pid" + "\necho started");
  MqMsg m = Task("t1", "biz", "publish", run, "{}");
  m.ScriptBinSum = BodyMd5(testsupport::ReadText(run));
  businessHandler(Offline(), m, true);
  EXPECT_EQ(TaskStatus("t1"), 1);
  ::kill(std::stoi(testsupport::ReadText(tmp / "child.pid")), SIGKILL);
}

TEST_F(BusinessTest, MergeCases) {
  BusinessRow("biz", "run.sh", R"({"instance_number":"5","signal":"publish"})", 1);
  BusinessRow("zero", "run.sh", R"({"instance_number":"0"})", 1);
  BusinessRow("stopped", "run.sh", R"({"instance_number":"5"})", 2);
  BusinessRow("numeric", "run.sh", R"({"instance_number":5})", 1);
  struct Case {
    std::string tag, signal, param;
    std::string wantSignal, wantMerge, wantRecord;  // empty: unchanged
    std::string logged;
  } cases[] = {
      {"biz", "publish", R"({"instance_number":"3","signal":"publish"})", "publish",
       R"({"instance_number":"2","signal":"clean"})",
       R"({"instance_number":"3","signal":"publish"})", "mergeParam:"},
      {"biz", "clean", R"({"instance_number":"2","signal":"clean"})", "publish", "",
       R"({"instance_number":"3","signal":"publish"})", "recordParam:"},
      {"biz", "publish",
       R"({"z":"<&>","instance_number":"+3","n":1.0,"big":100000000000000000000000,"t":0.0000001,"a":[1,2.50],"o":{"k":null}})",
       "publish",
       R"({"a":[1,2.5],"big":1e+23,"instance_number":"2","n":1,"o":{"k":null},"signal":"clean","t":1e-7,"z":"\u003c\u0026\u003e"})",
       R"({"a":[1,2.5],"big":1e+23,"instance_number":"3","n":1,"o":{"k":null},"signal":"publish","t":1e-7,"z":"\u003c\u0026\u003e"})",
       "mergeParam:"},
      {"biz", "stop", R"({"instance_number":"3"})", "stop", "", "", "mergeParam:"},
      {"biz", "publish", R"({"instance_number":"7"})", "publish", "", "",
       "newNumber greater equal than oldNumber"},
      {"biz", "publish", R"({"instance_number":"5"})", "publish", "", "",
       "newNumber greater equal than oldNumber"},
      {"biz", "publish", R"({"instance_number":3})", "publish", "", "", "not a string"},
      {"biz", "publish", R"({"instance_number":" 3"})", "publish", "", "", "invalid count"},
      {"biz", "publish", R"({"instance_number":"3000000000"})", "publish", "", "", "out of range"},
      {"biz", "publish", R"({"instance_number":null})", "publish", "", "",
       "instance_number is nil"},
      {"biz", "publish", R"({"other":1})", "publish", "", "", "instance_number is nil"},
      {"biz", "publish", R"({"instance_number":"0"})", "publish", "", "", "instance_number is 0"},
      {"biz", "publish", "not json", "publish", "", "", R"("msg":"[)"},
      {"biz", "publish", R"(["instance_number"])", "publish", "", "", "cannot unmarshal"},
      {"nobody", "publish", R"({"instance_number":"3"})", "publish", "", "", "isExist:[false]"},
      {"stopped", "publish", R"({"instance_number":"3"})", "publish", "", "", "isExist:[false]"},
      {"numeric", "publish", R"({"instance_number":"3"})", "publish", "", "", "isExist:[false]"},
      {"zero", "publish", R"({"instance_number":"3"})", "publish", "", "", "oldNumber is 0"},
  };
  for (const auto& c : cases) {
    const int before = LogCount(c.logged);
    MqMsg m = Task("t", c.tag, c.signal, "run.sh", c.param);
    auto r = mergeAndRecordDockerParamStr(m);
    EXPECT_EQ(r.signal, c.wantSignal) << c.param;
    EXPECT_EQ(r.merge, c.wantMerge.empty() ? c.param : c.wantMerge) << c.param;
    EXPECT_EQ(r.record, c.wantRecord.empty() ? c.param : c.wantRecord) << c.param;
    EXPECT_GT(LogCount(c.logged), before) << c.param;
  }
}

TEST_F(BusinessTest, RecordedCountIsTheFirstActiveBusinessRow) {
  BusinessRow("biz", "run.sh", R"({"instance_number":"4"})", 1);
  BusinessRow("biz", "run.sh", R"({"instance_number":"6"})", 1);
  EXPECT_EQ(isSqlRecord("biz"), std::make_pair(true, std::string("4")));
  EXPECT_EQ(isSqlRecord("biz' or '1'='1"), std::make_pair(false, std::string()));
  ASSERT_FALSE(
      db::Operation("insert into tag(id, sn, version, checksum, status, type, create_time) "
                    "values('nul', 's', 'v', '', 1, 'business', 0)"));
  EXPECT_EQ(isSqlRecord("nul"), std::make_pair(false, std::string()));
}

TEST_F(BusinessTest, LowerCountRunsTheMergedParameterThenRecordsAndReRuns) {
  Recorder("run.sh");
  const std::string five = R"({"instance_number":"5","signal":"publish"})";
  BusinessRow("biz", "run.sh", five, 1);
  struct Case {
    std::string signal, param;
    std::vector<std::string> runs;  // arguments the script got, in order
    std::string recorded;
  } cases[] = {
      // The recorded publish equals the task's text byte for byte: no re-run.
      {"publish",
       R"({"instance_number":"3","signal":"publish"})",
       {R"({"instance_number":"2","signal":"clean"})"},
       R"({"instance_number":"3","signal":"publish"})"},
      // Same request written in another key order: the recorded text differs.
      {"publish",
       R"({"signal":"publish","instance_number":"3"})",
       {R"({"instance_number":"2","signal":"clean"})",
        R"({"instance_number":"3","signal":"publish"})"},
       R"({"instance_number":"3","signal":"publish"})"},
      // A clean of 2 out of 5 runs as given, then the remaining 3 are
      // recorded as a publish and run.
      {"clean",
       R"({"instance_number":"2","signal":"clean"})",
       {R"({"instance_number":"2","signal":"clean"})",
        R"({"instance_number":"3","signal":"publish"})"},
       R"({"instance_number":"3","signal":"publish"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_FALSE(db::Operation("update tag set param = ?, status = 1", {five}));
    std::remove((tmp / "args.txt").c_str());
    MqMsg m = Task("t" + std::to_string(++n), "biz", c.signal, "run.sh", c.param);
    m.Sn = "SN-TASK";
    m.ScriptBinSum = BodyMd5(testsupport::ReadText(bizDir + "run.sh"));
    businessHandler(Offline(), m, true);
    std::string want;
    for (const auto& r : c.runs) want += r + "\n";
    EXPECT_EQ(Args(), want) << c.param;
    EXPECT_EQ(Text("select param from tag where id = 'biz'"), c.recorded) << c.param;
    EXPECT_EQ(Int("select status from tag where id = 'biz'"), 1) << c.param;
  }
  EXPECT_EQ(LogCount("republish recordParam success"), 2);
}

TEST_F(BusinessTest, StopRecordsTheBusinessAsStoppedEvenWhenTheScriptFails) {
  Recorder("run.sh", 1);
  BusinessRow("biz", "run.sh", "{}", 1);
  MqMsg m = Task("t1", "biz", "stop", "run.sh", R"({"signal":"stop"})");
  m.ScriptBinSum = BodyMd5(testsupport::ReadText(bizDir + "run.sh"));
  businessHandler(Offline(), m, true);
  EXPECT_EQ(TaskStatus("t1"), 2);
  EXPECT_EQ(Int("select status from tag where id = 'biz'"), 2);
  EXPECT_EQ(Text("select param from tag where id = 'biz'"), R"({"signal":"stop"})");
}

TEST_F(BusinessTest, NetworkDialSignalsLeaveTheBusinessRowAlone) {
  Recorder("net.sh");
  BusinessRow("network", "net.sh", "before", 1);
  MqMsg m = Task("t1", "network", "addDial", "net.sh", "after");
  m.ScriptBinSum = BodyMd5(testsupport::ReadText(bizDir + "net.sh"));
  businessHandler(Offline(), m, true);
  EXPECT_EQ(TaskStatus("t1"), 1);
  EXPECT_EQ(Text("select param from tag where id = 'network'"), "before");
}

TEST_F(BusinessTest, NetworkPublishWaitsOnBigPipesThenRestoresTheBusinesses) {
  Recorder("net.sh");
  const std::string other = Script("other.sh", "touch " + tmp / "other-restored");
  BusinessRow("other", other, "{}", 1);
  MqMsg m = Task("t1", "network", "publish", "net.sh", "{}");
  m.ScriptBinSum = BodyMd5(testsupport::ReadText(bizDir + "net.sh"));

  struct Case {
    std::string pipe;
    bool toolSleeps;
    std::chrono::seconds waited;
  } cases[] = {{"big", false, 900s}, {"small", false, 0s}, {"big", true, 0s}};
  for (const auto& c : cases) {
    msgq::Pipe = c.pipe;
    const std::string tool = tmp / "agent-third/network";
    std::remove(tool.c_str());
    if (c.toolSleeps) {
      ASSERT_FALSE(platform::MakeDirs(tmp / "agent-third"));
      testsupport::WriteText(tool, "#!/bin/sh\n[ \"$1\" = '{\"signal\":\"version\"}' ]\n");
      ::chmod(tool.c_str(), 0755);
    }
    std::remove((tmp / "other-restored").c_str());
    platform::testing::ResetSleptTotal();
    businessHandler(Offline(), m, true);
    // Only the waits of this task: report publishing on the offline
    // connection waits 2 s per report, on threads that may still be adding
    // them, so the total is read once.
    const auto slept = platform::SleptTotal();
    EXPECT_EQ(slept - slept % 900s, c.waited) << c.pipe;
    EXPECT_TRUE(platform::FileExists(tmp / "other-restored")) << c.pipe;
  }
  EXPECT_EQ(LogCount("After network ,waiting 15 minutes to restart business..."), 1);
  EXPECT_EQ(LogCount("After network ,waiting 0 minutes to restart business...[network support"), 1);
}

}  // namespace
}  // namespace agent::publish
