// The worker start-up, run against the built binary in a temporary work directory.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/files.hpp"
#include "tests/support/harness.hpp"

namespace agent::main {
namespace {

using namespace std::chrono_literals;
using testsupport::MakeWorkDir;
using testsupport::ReadText;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WorkerYaml;
using testsupport::WriteText;

TEST(WorkerStartup, PreparesStateDirectoriesAndTheSavedMessageId) {
  TempDir root;
  const std::string dir = MakeWorkDir(root.path(), {"prod", WorkerYaml(root.path()), ""});
  WriteText(dir + "/messageid", "abc\n");
  const auto r = RunProgram({dir + "/agent.x86", "-B", "prod"}, {}, 3s);
  EXPECT_EQ(r.out, "");  // standard streams go to the null device once the log file is open
  const std::string log = ReadText(root / "agent.log");
  EXPECT_NE(log.find(R"("msg":"========================= v0.0.42 =========================[]")"),
            std::string::npos)
      << log;
  EXPECT_TRUE(platform::IsDir(root / "plugins"));
  EXPECT_TRUE(platform::IsDir(root / "business"));
  EXPECT_TRUE(platform::IsDir(dir + "/backup"));
  EXPECT_TRUE(platform::FileExists(root / "agent.db"));
  EXPECT_EQ(ReadText(root / "sn").size(), 29u);
  EXPECT_FALSE(platform::FileExists(dir + "/messageid"));
  EXPECT_EQ(ReadText(dir + "/messageid.record"), "abc\n");
  // Without a new message id file the record stays as it is.
  RunProgram({dir + "/agent.x86", "-B", "prod"}, {}, 2s);
  EXPECT_EQ(ReadText(dir + "/messageid.record"), "abc\n");
}

TEST(WorkerStartup, LogsWhenStartedWithStandardStreamsClosed) {
  TempDir root;
  const std::string dir = MakeWorkDir(root.path(), {"prod", WorkerYaml(root.path()), ""});
  RunProgram({"/bin/sh", "-c", "exec \"$0\" -B prod <&- >&- 2>&-", dir + "/agent.x86"}, {}, 3s);
  const std::string log = ReadText(root / "agent.log");
  EXPECT_NE(log.find("========================= v0.0.42 ========================="),
            std::string::npos)
      << log;
}

TEST(WorkerStartup, ConfigurationFaults) {
  TempDir root;
  // A log directory that does not exist: records go to standard error.
  std::string yaml = WorkerYaml(root.path());
  yaml.replace(yaml.find(root / "agent.log"), (root / "agent.log").size(),
               root / "missing/agent.log");
  std::string dir = MakeWorkDir(root.path(), {"prod", yaml, ""});
  auto r = RunProgram({dir + "/agent.x86", "-B", "prod"}, {}, 2s);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("v0.0.42"), std::string::npos);
  // A missing plugin directory key ends the worker.
  yaml = WorkerYaml(root.path());
  yaml.replace(yaml.find("pluginDir"), 9, "pluginDirX");
  dir = MakeWorkDir(root.path(), {"prod", yaml, ""});
  r = RunProgram({dir + "/agent.x86", "-B", "prod"}, {}, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(ReadText(root / "agent.log").find("log.pluginDir"), std::string::npos);
  // A garbled environment file.
  WriteText(dir + "/config/prod.yaml", "\x01\x02\x03 not encrypted yaml");
  r = RunProgram({dir + "/agent.x86", "-B", "prod"}, {}, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("load config failed, err is ", 0), 0u) << r.out;
}

TEST(WorkerPprof, ServesTheIndexAndCommandLine) {
  TempDir root;
  const std::string dir = MakeWorkDir(root.path(), {"prod", WorkerYaml(root.path()), ""});
  std::string index, cmdline;
  std::thread client([&] {
    httplib::Client cli("127.0.0.1", 18251);
    cli.set_keep_alive(true);  // we close first, so the port is not left in TIME_WAIT
    for (int i = 0; i < 100 && cmdline.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      if (auto res = cli.Get("/debug/pprof/cmdline")) cmdline = res->body;
      if (auto res = cli.Get("/debug/pprof/")) index = res->body;
    }
  });
  RunProgram({dir + "/agent.x86", "-B", "prod", "open"}, {}, 6s);
  client.join();
  EXPECT_EQ(cmdline, dir + "/agent.x86" + std::string("\0-B\0prod\0open", 13));
  EXPECT_NE(index.find("profile"), std::string::npos);
}

TEST(WorkerPprof, PortInUseEndsTheWorkerAfterOnePanicRecord) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(18251);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  TempDir root;
  const std::string dir = MakeWorkDir(root.path(), {"prod", WorkerYaml(root.path()), ""});
  const auto r = RunProgram({dir + "/agent.x86", "-B", "prod", "open"}, {}, 20s);
  ::close(fd);
  EXPECT_EQ(r.status, 2);
  const std::string log = ReadText(root / "agent.log");
  EXPECT_NE(log.find(R"("level":"panic")"), std::string::npos);
  EXPECT_NE(
      log.find("start pprof failed, err is [listen tcp :18251: bind: Address already in use]"),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace agent::main
