// The built worker serves its report socket: run in a private mount namespace
// whose /tmp is a test directory, with this test process as its daemon (the
// worker's parent).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "msgq/local_message.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/unix_socket.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

extern char** environ;

namespace agent::report {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::TempDir;

constexpr int kSetupFailed = 125;

class WorkerReportSocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (worker_ > 0) {
      ::kill(worker_, SIGKILL);
      ::waitpid(worker_, nullptr, 0);
    }
  }
  // Starts the worker with tmp_ as its /tmp; false when namespaces are unavailable.
  bool startWorker() {
    testsupport::MakeWorkDir(
        tmp_.path(), {"prod", testsupport::WorkerYaml("/tmp", {{"heart.time", "3600"}}), ""});
    const std::string exe = tmp_ / "agent-new/agent.x86";
    const int exeFd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (exeFd < 0) throw std::runtime_error("open " + exe);
    const std::string source = tmp_.path();
    const char* argv[] = {"/tmp/agent-new/agent.x86", "-B", "prod", nullptr};
    worker_ = ::fork();
    if (worker_ == 0) {  // only system calls from here on
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(source.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0 ||
          ::chdir("/tmp/agent-new") != 0)
        ::_exit(kSetupFailed);
      ::fexecve(exeFd, const_cast<char* const*>(argv), environ);
      ::_exit(127);
    }
    ::close(exeFd);
    return true;
  }
  bool setupFailed() {
    int st = 0;
    if (::waitpid(worker_, &st, WNOHANG) != worker_) return false;
    worker_ = -1;
    return WIFEXITED(st) && WEXITSTATUS(st) == kSetupFailed;
  }

  TempDir tmp_;  // the worker's /tmp
  pid_t worker_ = -1;
  testsupport::BrokerClient client_;
};

TEST_F(WorkerReportSocketTest, TheDaemonsStatusIsReportedAndAStrangersIsNot) {
  client_.DeclareExchange("agent", "topic");
  const std::string lifecycle = client_.TempQueue("agent", "agent.report.error");
  const std::string versions = client_.TempQueue("agent", "*.agent.runningVersion.report");
  // This process is the daemon: it serves the daemon socket for the type-253 hello.
  auto daemonSocket = platform::UnixListen(tmp_ / "agentDeamon.sock");
  ASSERT_TRUE(daemonSocket);
  ASSERT_TRUE(startWorker());

  std::optional<msgq::LocalMessage> hello;
  for (int i = 0; i < 300 && !hello; ++i) {
    if (setupFailed()) GTEST_SKIP() << "no private mount namespace here";
    pollfd p{daemonSocket->get(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      auto c = platform::UnixAccept(daemonSocket->get());
      ASSERT_TRUE(c);
      auto m = msgq::MsgRcv(c->get());
      if (m) hello = *m;
    }
  }
  ASSERT_TRUE(hello) << ReadText(tmp_ / "agent.log");
  EXPECT_EQ(hello->MsgType, 253);
  EXPECT_EQ(hello->MsgBody, R"({"Agent":"1"})");
  const std::string sn = ReadText(tmp_ / "sn");
  ASSERT_FALSE(sn.empty());

  // A process that is not the worker's parent sends a status record first.
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    const std::string frame = msgq::EncodeLocalMessage(240, R"({"Agent":"4"})");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = tmp_ / "agent.sock";
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    if (::send(s, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) ::_exit(2);
    char buf[16];
    // The worker closes without a word (and without reading: a reset).
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ::_exit(n <= 0 ? 0 : 3);
  }
  int st = 0;
  ::waitpid(stranger, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);

  // The daemon answers the hello: a restart.
  ASSERT_FALSE(msgq::MsgSnd(tmp_ / "agent.sock", 240, R"({"Agent":"3"})"));
  std::vector<platform::Json> reports;
  for (auto& m : client_.Drain(lifecycle, 3s)) {
    if (m.body.find(sn) != std::string::npos)
      reports.push_back(platform::ParseJson(m.body).Value());
  }
  ASSERT_EQ(reports.size(), 1u) << ReadText(tmp_ / "agent.log");
  EXPECT_EQ(reports[0]["Flag"], 3);
  EXPECT_EQ(reports[0]["Msg"], "agent重启！");
  const std::string log = ReadText(tmp_ / "agent.log");
  EXPECT_NE(log.find("unsafe fd package, drop it! [" + std::to_string(stranger) + "]"),
            std::string::npos)
      << log;
  EXPECT_TRUE(platform::FileExists(tmp_ / "agent.sock"));

  // The socket task released AllFree (by its boot decision or the restoration
  // it started): the version report follows (the start-up looks every 10 s).
  bool versionReport = false;
  const auto end = std::chrono::steady_clock::now() + 25s;
  while (!versionReport && std::chrono::steady_clock::now() < end) {
    auto m = client_.Get(versions, 1s);
    versionReport = m && m->routingKey == sn + ".agent.runningVersion.report";
  }
  EXPECT_TRUE(versionReport);
}

}  // namespace
}  // namespace agent::report
