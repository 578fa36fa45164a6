// The built worker at the edges of what it has: asked to stop while its
// broker connections are in the worst state for it (a dial that gets no
// answer, a reconnect to a broker that froze part way), and running tasks with
// its disk full or its descriptors used up. A stop wins: exit status 0, at
// once, nothing alarming in the log; a failed task says why. Stop times are
// printed; the bounds checked are only liveness.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::ReadText;
using testsupport::TempDir;

constexpr auto kLiveness = 10s;

// A local port whose listener never accepts. With `dropSyn` its one-place
// backlog is filled first, so the kernel drops every further SYN, as a
// firewall would; otherwise connects complete and then nothing is ever said.
class DeafPort {
 public:
  explicit DeafPort(bool dropSyn) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, dropSyn ? 0 : 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!dropSyn) return;
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(200ms);
  }
  ~DeafPort() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

struct Stopped {
  int status = -1;
  std::chrono::milliseconds took{};
};

Stopped stop(BackgroundProcess& p) {
  const auto t0 = std::chrono::steady_clock::now();
  Stopped s;
  s.status = p.Stop(SIGTERM);
  s.took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return s;
}

// One worker in a directory of its own (`under`, or a fresh one).
struct Box {
  Box(const std::string& sn, const std::map<std::string, std::string>& mq,
      const std::string& under = {})
      : root(under.empty() ? dir.path() : under) {
    testsupport::WriteText(root + "/sn", sn + "\n");
    const std::string yaml = testsupport::WorkerYaml(root, mq);
    work = testsupport::MakeWorkDir(root, {"prod", yaml, "info:\n  deploy: \"\"\n"});
    worker.emplace(std::vector<std::string>{work + "/agent.x86", "-B", "prod"}, work);
  }
  std::string Log() { return ReadText(root + "/agent.log"); }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

  TempDir dir;
  std::string root;
  std::string work;
  std::optional<BackgroundProcess> worker;
};

// Nothing written during a stop may look like a fault.
void expectQuietStop(const std::string& log) {
  EXPECT_EQ(log.find(R"("level":"panic")"), std::string::npos) << log;
  EXPECT_EQ(log.find("reconnect failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("bind queue failed"), std::string::npos) << log;
}

TEST(WorkerStopTest, AStopEndsTheWorkerAtOnceWhateverTheDialIsDoing) {
  struct Case {
    const char* what;
    const char* protocol;
    bool dropSyn;
  };
  for (const Case& c : {Case{"TCP connect, SYN dropped", "amqp", true},
                        Case{"AMQP login, peer silent", "amqp", false},
                        Case{"TLS handshake, peer silent", "amqps", false}}) {
    SCOPED_TRACE(c.what);
    DeafPort port(c.dropSyn);
    Box box("STOP-" + platform::UuidV4().substr(0, 8),
            {{"mq.protocol", c.protocol}, {"mq.port", std::to_string(port.Port())}});
    // The first dial of the publish connection starts at once and lasts 30 s.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!box.LogHas("=== v") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(box.worker->Running()) << box.Log();
    const Stopped s = stop(*box.worker);
    std::printf("stop while dialling (%s): status %d after %lld ms\n", c.what, s.status,
                static_cast<long long>(s.took.count()));
    EXPECT_EQ(s.status, 0) << box.Log();
    EXPECT_LT(s.took, kLiveness);
    expectQuietStop(box.Log());
  }
}

// The consume connection is cut from the box's side, the broker freezes
// while the reconnect is under way (at varying points of it), and the stop
// comes before the broker is back.
TEST(WorkerStopTest, AStopDuringAReconnectToAFrozenBrokerEndsWithZero) {
  ASSERT_TRUE(testsupport::BrokerUp()) << "start the broker first: scripts/broker.sh start";
  const pid_t node = testsupport::BrokerNodePid();
  ASSERT_GT(node, 0);
  testsupport::BrokerClient client;
  client.DeclareExchange("agent", "topic");
  const std::string init = client.TempQueue("agent", "agent.report.init");
  constexpr int kRuns = 8;
  int clean = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string sn = "STOP-" + platform::UuidV4().substr(0, 8);
    Box box(sn, {{"mq.port", std::to_string(testsupport::kBrokerPort)}});
    bool up = false;
    for (int i = 0; i < 20 && !up; ++i) {
      auto m = client.Get(init, 1s);
      up = m && m->body.find(sn) != std::string::npos;
    }
    ASSERT_TRUE(up) << box.Log();
    const auto ports = testsupport::ConnectionPortsOf(box.worker->Pid(), "consume");
    ASSERT_EQ(ports.size(), 1u);
    const auto cut = testsupport::RunProgram(
        {"ss", "-K", "-t", "src", "127.0.0.1", "sport", "=", ":" + ports[0]});
    ASSERT_EQ(cut.status, 0) << cut.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(8 * run));
    ::kill(node, SIGSTOP);
    std::this_thread::sleep_for(300ms);
    const Stopped s = stop(*box.worker);
    ::kill(node, SIGCONT);
    std::printf("stop during reconnect, freeze after %d ms: status %d after %lld ms\n", 8 * run,
                s.status, static_cast<long long>(s.took.count()));
    EXPECT_EQ(s.status, 0) << box.Log();
    EXPECT_LT(s.took, kLiveness);
    expectQuietStop(box.Log());
    clean += s.status == 0;
    // The node must answer again before the next worker starts.
    ASSERT_TRUE(testsupport::BrokerUp());
    try {
      testsupport::BrokerClient().DeleteQueue(sn + ".agent.publish.system");
    } catch (const std::exception&) {
      // gone with the node anyway
    }
  }
  std::printf("stops during reconnect ending with 0: %d of %d\n", clean, kRuns);
}

// A worker up on the broker with its task queue and its command reports
// watched by the test.
class TaskedWorker {
 public:
  explicit TaskedWorker(const std::string& under = {})
      : sn_("LIM-" + platform::UuidV4().substr(0, 8)) {
    client_.DeclareExchange("agent", "topic");
    init_ = client_.TempQueue("agent", "agent.report.init");
    reports_ = client_.TempQueue("agent", sn_ + ".agent.publish.command.report");
    box_.emplace(sn_, std::map<std::string, std::string>{}, under);
  }
  ~TaskedWorker() {
    try {
      testsupport::BrokerClient().DeleteQueue(sn_ + ".agent.publish.system");
    } catch (const std::exception&) {
      // gone with the node anyway
    }
  }
  bool Up() {
    for (int i = 0; i < 20; ++i) {
      auto m = client_.Get(init_, 1s);
      if (m && m->body.find(sn_) != std::string::npos) return true;
    }
    return false;
  }
  // Sends a command task and returns its report, if one comes within `wait`.
  std::optional<platform::Json> Command(const platform::Json& fields,
                                        std::chrono::seconds wait = 60s) {
    platform::Json task = {{"taskId", platform::UuidV4()},
                           {"tag", "limits"},
                           {"scriptType", "command"},
                           {"version", "1"},
                           {"needReport", 1},
                           {"dockerParamStr", "p"}};
    task.update(fields);
    client_.Publish("agent", sn_ + ".agent.publish.system", platform::ToJson(task),
                    platform::UuidV4());
    auto m = client_.Get(reports_, wait);
    if (!m) return std::nullopt;
    auto v = platform::ParseJson(m->body);
    if (!v) return std::nullopt;
    return *v;
  }
  Box& box() { return *box_; }

 private:
  std::string sn_;
  testsupport::BrokerClient client_;
  std::string init_;
  std::string reports_;
  std::optional<Box> box_;
};

int lowestFreeDescriptor(pid_t pid) {
  std::set<int> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::stoi(e.path().filename().string()));
  int n = 0;
  while (open.count(n) != 0) ++n;
  return n;
}

// With the descriptor limit reached, a download cannot even open its socket:
// the report names the cause at once instead of after 11 minutes of retries.
TEST(WorkerLimitsTest, ATaskThatRunsOutOfDescriptorsSaysSoAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime needs descriptors of its own: at the limit it ends
  // the worker before the task is read, so the box's behaviour cannot be seen.
  GTEST_SKIP() << "not under the address sanitizer";
#endif
  ASSERT_TRUE(testsupport::BrokerUp());
  TaskedWorker w;
  ASSERT_TRUE(w.Up()) << w.box().Log();
  const pid_t pid = w.box().worker->Pid();
  // The limit bars descriptor numbers, not a count: it is set at the lowest
  // free number, where the next descriptor would go. Taken once the start-up
  // is over (its last report sent), as the least over two seconds, so a
  // descriptor held for a moment does not leave room for the download.
  for (int i = 0; i < 200 && !w.box().LogHas("####VersionReport"); ++i)
    std::this_thread::sleep_for(100ms);
  int lowest = lowestFreeDescriptor(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    lowest = std::min(lowest, lowestFreeDescriptor(pid));
  }
  // Not one more descriptor: the download's socket fails.
  const std::string limit = std::to_string(lowest);
  ASSERT_EQ(testsupport::RunProgram(
                {"prlimit", "--pid", std::to_string(pid), "--nofile=" + limit + ":" + limit})
                .status,
            0);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = w.Command(
      {{"signal", "publish"},
       {"scriptUrl", "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/s.zip"},
       {"scriptSum", std::string(32, '0')},
       {"scriptAddr", "s.sh"}});
  ASSERT_TRUE(r) << w.box().Log();
  std::printf("descriptor limit: report after %lld ms: %s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()),
              platform::ToJson(*r).c_str());
  EXPECT_EQ((*r)["status"], 2);
  EXPECT_NE((*r)["result"].get<std::string>().find("Too many open files"), std::string::npos);
  const Stopped s = stop(*w.box().worker);
  std::printf("stop at the descriptor limit: status %d after %lld ms\n", s.status,
              static_cast<long long>(s.took.count()));
  EXPECT_EQ(s.status, 0);
}

// The working directory on a small file system that fills up: a task that
// fails says why in its report, and tasks run again once there is room.
TEST(WorkerLimitsTest, AFullDiskIsNamedInTheReportAndTasksRunOnceCleared) {
  ASSERT_TRUE(testsupport::BrokerUp());
  TempDir top;
  const std::string small = top / "small";
  std::filesystem::create_directories(small);
  const auto binary = std::filesystem::file_size(testsupport::kBinDir + "/agent.x86");
  const std::string size = "size=" + std::to_string(binary + (4 << 20));
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, size.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  testsupport::WriteText(top / "ok.sh", "#!/bin/sh\necho ok\n");
  ::chmod((top / "ok.sh").c_str(), 0755);
  {
    TaskedWorker w(small);
    ASSERT_TRUE(w.Up()) << w.box().Log();
    ASSERT_TRUE(w.Command({{"signal", "run"}, {"scriptAddr", top / "ok.sh"}}));

    // Fill what is left.
    const std::string filler = small + "/filler";
    {
      const std::string block(1 << 16, 'x');
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = w.Command({{"signal", "writeConfig"},
                        {"scriptAddr", small + "/conf"},
                        {"dockerParamStr", std::string(1 << 16, 'c')}});
    ASSERT_TRUE(r) << w.box().Log();
    std::printf("full disk: report after %lld ms: status %s, result %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()),
                platform::ToJson((*r)["status"]).c_str(), platform::ToJson((*r)["result"]).c_str());
    EXPECT_EQ((*r)["status"], 2);
    const std::string result = (*r)["result"].get<std::string>();
    EXPECT_TRUE(result.find("No space left on device") != std::string::npos ||
                result.find("disk is full") != std::string::npos)
        << result;

    std::filesystem::remove(filler);
    auto again = w.Command({{"signal", "run"}, {"scriptAddr", top / "ok.sh"}});
    ASSERT_TRUE(again) << w.box().Log();
    EXPECT_EQ((*again)["status"], 1);
    EXPECT_EQ((*again)["result"], "ok\n");
    const Stopped s = stop(*w.box().worker);
    std::printf("stop after the full disk: status %d after %lld ms\n", s.status,
                static_cast<long long>(s.took.count()));
    EXPECT_EQ(s.status, 0);
  }
}

}  // namespace
}  // namespace agent
