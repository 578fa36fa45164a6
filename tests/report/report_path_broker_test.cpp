// The report path on the real broker: the report socket with real sender
// processes, forwarding, the flow store and the lifecycle reports.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/cipher.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "msgq/identity.hpp"
#include "msgq/local_message.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/task.hpp"
#include "platform/unix_socket.hpp"
#include "publish/state.hpp"
#include "publish/task_message.hpp"
#include "report/forward.hpp"
#include "report/lifecycle.hpp"
#include "report/socket_loop.hpp"
#include "report/state.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

namespace agent::report {
namespace {

using namespace std::chrono_literals;
using testsupport::BrokerMessage;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// A separate process that sends local messages to a socket: it opens one
// connection per frame and writes the frame ("" stays silent), all before the
// worker accepts the first, then waits until the worker has closed each one.
// When it has exited, every frame has been handled.
class Sender {
 public:
  Sender(const std::string& path, std::vector<std::string> frames) : frames_(std::move(frames)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {  // only system calls from here on
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(1);
      std::vector<int> socks(frames_.size(), -1);
      for (std::size_t i = 0; i < frames_.size(); ++i) {
        socks[i] = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(socks[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        const std::string& f = frames_[i];
        for (std::size_t off = 0; off < f.size();) {
          const ssize_t n = ::send(socks[i], f.data() + off, f.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
      char buf[256];
      for (int s : socks) {
        while (::recv(s, buf, sizeof buf, 0) > 0) {
        }
        ::close(s);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    goFd_ = go[1];
  }
  ~Sender() {
    if (goFd_ >= 0) ::close(goFd_);
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // Sends every frame and returns the sender's exit status once all were handled.
  int Run() {
    [[maybe_unused]] auto n = ::write(goFd_, "x", 1);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    waited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  std::vector<std::string> frames_;
  pid_t pid_ = -1;
  int goFd_ = -1;
  bool waited_ = false;
};

class ReportPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::testing::SetConfig(
        config::ParseYaml("mq:\n  protocol: amqp\n  host: 127.0.0.1\n  port: 5672\n  user: guest\n"
                          "  passwd: guest\n")
            .Value());
    id_ = platform::UuidV4().substr(0, 8);
    msgq::Sn = "SN-" + id_, msgq::Vendor = "v", msgq::Organization = "o", msgq::Pipe = "p";
    msgq::Mode = "m", msgq::Deploy.clear();
    db::InitAt(dir_ / "agent.db");
    log::Init(dir_ / "agent.log", "debug");
    client_.DeclareExchange("agent", "topic");
    client_.DeclareExchange("agent.fixband", "topic");
    conn_ = &msgq::NewConnection("reports-" + id_, "agent", {});
    ASSERT_FALSE(conn_->Connect());
    // Never connected: every publish fails after the 2-s wait (fast clock).
    dead_ = &msgq::NewConnection("reports-dead-" + id_, "agent", {});
    platform::testing::SetClockSpeed(1000);
    FlowStoreFile = dir_ / "f.crypt";
    FlowInfoMd5.clear();
    msgq::AgentSocketPath = dir_ / "agent.sock";
    msgq::LocalReadDeadline = 300ms;
    UptimeFile = dir_ / "uptime";
    WriteText(UptimeFile, "1000.00 10.00\n");
    DockerCountCommand = {"/bin/sh", "-c", "echo 3"};
  }
  void TearDown() override {
    if (loop_.joinable()) {
      testing::StopLoop();
      loop_.join();
    }
    platform::testing::SetClockSpeed(1);
    msgq::testing::ResetPool();
    db::testing::Close();
    log::testing::Reset();
    AutoCheck.clear();
    FlowStoreFile = "f.crypt";
    FlowInfoMd5.clear();
    msgq::AgentSocketPath = "/tmp/agent.sock";
    msgq::LocalReadDeadline = 3000ms;
    UptimeFile = "/proc/uptime";
    DockerCountCommand = {"/bin/bash", "-c", "docker ps | wc -l"};
    std::lock_guard lk(publish::Mutex);
    publish::PluginCmdMap.clear();
  }

  void startLoop() {
    loop_ = platform::Start("loop", [this] { LoopRecvPluginMsg(*conn_); });
    while (!platform::FileExists(msgq::AgentSocketPath)) std::this_thread::sleep_for(10ms);
  }
  // Messages on queue whose body names this test's box or marker.
  std::vector<BrokerMessage> ours(const std::string& queue, std::chrono::milliseconds window) {
    std::vector<BrokerMessage> out;
    for (auto& m : client_.Drain(queue, window)) {
      if (m.body.find(id_) != std::string::npos) out.push_back(std::move(m));
    }
    return out;
  }
  std::string identity() const {
    return R"("Organization":"o","Pipe":"p","Sn":"SN-)" + id_ + R"(","Vendor":"v")";
  }
  std::string logText() { return ReadText(dir_ / "agent.log"); }

  TempDir dir_;
  std::string id_;
  testsupport::BrokerClient client_;
  msgq::Connection* conn_ = nullptr;
  msgq::Connection* dead_ = nullptr;
  std::thread loop_;
};

using Published = std::vector<std::pair<std::string, std::string>>;  // routing key, body

// Connections are read side by side, so reports of separate connections may
// be published in another order than they were sent.
Published sorted(Published p) {
  std::sort(p.begin(), p.end());
  return p;
}

// Long bodies by size and digest, so a failure stays readable.
std::string shown(const std::string& body) {
  if (body.size() <= 200) return body;
  return std::to_string(body.size()) + " bytes " + platform::Md5Hex(body);
}

Published keysAndBodies(const std::vector<BrokerMessage>& ms) {
  Published out;
  for (const auto& m : ms) out.emplace_back(m.routingKey, shown(m.body));
  return out;
}

TEST_F(ReportPathTest, APluginsMessagesAreDispatchedByTypeAndBadOnesDropped) {
  const std::string q = client_.TempQueue("agent", "#");
  AutoCheck[502] = "null";  // still awaited: the check result is only recorded
  startLoop();
  auto frame = [](int type, const std::string& body) {
    return msgq::EncodeLocalMessage(type, body);
  };
  const std::string m = R"("m":")" + id_;
  // The largest message that fits one read.
  std::string padded = R"({"pad":"",)" + m + R"("})";
  padded.insert(8, 81920 - frame(1, padded).size(), 'x');
  ASSERT_EQ(frame(1, padded).size(), 81920u);
  std::string tooLong = padded;
  tooLong.insert(8, "x");
  const std::string bodyOf81920 =
      R"({"pad":")" + std::string(81920 - 17 - id_.size(), 'y') + "\"," + m + "\"}";
  ASSERT_EQ(bodyOf81920.size(), 81920u);

  Sender plugin(msgq::AgentSocketPath,
                {
                    frame(1, "{" + m + R"(-1","n":1.50})"), frame(9, "{" + m + R"(-9"})"),
                    frame(42, "{" + m + R"(-42"})"), frame(13, "{" + m + R"(-13"})"),
                    frame(100, "{" + m + R"(-100"})"), frame(191, "{" + m + R"(-191"})"),
                    frame(501, "{" + m + R"(-501"})"),
                    frame(240, R"({"Agent":"3"})"),               // only the daemon may send this
                    frame(1, "[" + m + "]"),                      // not an object
                    frame(100, "\"" + id_ + "\""), frame(1, ""),  // empty body
                    "",                                           // connects and stays silent
                    "not json " + id_, frame(1, padded), frame(1, tooLong), frame(1, bodyOf81920),
                    // One JSON value and nothing after it, in the frame and in the body.
                    frame(2, "{" + m + R"(-nul"})") + std::string("\0junk", 5),
                    frame(3, "{" + m + R"(-nul"})" + std::string("\0junk", 5)),
                    frame(150, "{" + m + R"(-nul"} {"x":1})"),
                    // Account data is masked in the log, not in the report.
                    frame(4, "{" + m + R"(-4","pppoe_info":"user-)" + id_ + R"(:secret"})"),
                    frame(2, "{" + m + R"(-2"})"),  // the loop is still there
                });
  {
    std::lock_guard lk(publish::Mutex);
    publish::PluginCmdMap["plug"] = {1, plugin.Pid()};
  }
  ASSERT_EQ(plugin.Run(), 0);

  const std::string id = identity();
  EXPECT_EQ(sorted(keysAndBodies(ours(q, 1s))),
            sorted(Published{
                {"agent.report.devinfo", "{" + id + "," + m + R"(-1","n":1.5})"},
                {"agent.report.defaultinfo", "{" + id + "," + m + R"(-9"})"},
                {"agent.report.defaultinfo", "{" + id + "," + m + R"(-42"})"},
                {"agent.report.flowinfo.used", "{" + id + "," + m + R"(-13"})"},
                {"agent.report.error", "{" + id + "," + m + R"(-100"})"},
                {"agent.report.error", "{" + id + "," + m + R"(-191"})"},
                {"agent.report.devinfo", shown(ForwardBody(padded).Value())},
                {"agent.report.netinfo",
                 "{" + id + "," + m + R"(-4","pppoe_info":"user-)" + id_ + R"(:secret"})"},
                {"agent.report.businessinfo", "{" + id + "," + m + R"(-2"})"},
            }));
  EXPECT_EQ(AutoCheck[501], "{" + m + R"(-501"})");
  const std::string log = logText();
  EXPECT_NE(log.find("to default msg [{" + std::string(R"(\")") + "m"), std::string::npos) << log;
  EXPECT_NE(log.find("unsafe fd package, drop it! [" + std::to_string(plugin.Pid()) + "]"),
            std::string::npos);
  EXPECT_NE(log.find("err handle failed, msg type is [1]"), std::string::npos);
  EXPECT_NE(log.find("err handle failed, msg type is [100]"), std::string::npos);
  EXPECT_NE(log.find("err handle failed, msg type is [3]"), std::string::npos);
  EXPECT_NE(log.find("err handle failed, msg type is [150]"), std::string::npos);
  EXPECT_EQ(log.find(":secret"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(\"pppoe_info\":\"******\")"), std::string::npos) << log;
}

TEST_F(ReportPathTest, AStrangerIsDroppedAndLearnsNothing) {
  const std::string q = client_.TempQueue("agent", "#");
  startLoop();
  Sender stranger(msgq::AgentSocketPath,
                  {msgq::EncodeLocalMessage(1, R"({"m":")" + id_ + R"("})"),
                   msgq::EncodeLocalMessage(240, R"({"Agent":"0","m":")" + id_ + R"("})")});
  // A plugin of another name does not make the stranger one.
  {
    std::lock_guard lk(publish::Mutex);
    publish::PluginCmdMap["other"] = {1, stranger.Pid() + 100000};
  }
  ASSERT_EQ(stranger.Run(), 0);  // both connections were closed without a byte
  EXPECT_TRUE(ours(q, 500ms).empty());
  const std::string log = logText();
  const std::string drop = "unsafe fd package, drop it! [" + std::to_string(stranger.Pid()) + "]";
  const auto first = log.find(drop);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(drop, first + 1), std::string::npos);
  // Known before a byte is read: nothing of theirs is read or logged.
  EXPECT_EQ(log.find("recv msg "), std::string::npos);
}

// A connection of this process to the report socket with data written; -1 on failure.
int connectAndWrite(const std::string& data) {
  auto fd = platform::UnixConnect(msgq::AgentSocketPath);
  if (!fd) return -1;
  if (!data.empty() && platform::SendAll(fd->get(), data)) return -1;
  return fd->release();
}

// True when the worker has closed the connection (waits for it up to 10 s);
// false while it is still open.
bool closedByWorker(int fd, int waitMs = 10000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Senders that never finish, or finish late, hold only their own connection:
// every complete message is handled at once, without waiting for its sender
// to close, and the read deadline is far away.
TEST_F(ReportPathTest, NoSenderHoldsTheOthers) {
  const std::string q = client_.TempQueue("agent", "#");
  msgq::LocalReadDeadline = 3600s;
  {
    std::lock_guard lk(publish::Mutex);
    publish::PluginCmdMap["self"] = {1, ::getpid()};
  }
  startLoop();
  auto frame = [this](int type, const std::string& tag) {
    return msgq::EncodeLocalMessage(type, R"({"m":")" + id_ + "-" + tag + R"("})");
  };
  const std::string slow = frame(1, "slow");
  std::vector<int> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(connectAndWrite(""));
  const int halfOpen = connectAndWrite(frame(1, "half").substr(0, 20));
  const int slowWriter = connectAndWrite(slow.substr(0, 10));
  // Writes and waits for the worker to close, as common netcat builds do.
  const int waiting = connectAndWrite(frame(2, "waits"));
  // More than one read holds, and no end in sight.
  const int oversized = connectAndWrite(std::string(msgq::kMaxLocalMessage + 1000, '{'));
  const int plain = connectAndWrite(frame(3, "plain"));
  ASSERT_GE(plain, 0);
  ::close(plain);

  EXPECT_TRUE(closedByWorker(waiting));
  EXPECT_TRUE(closedByWorker(oversized));
  Published got = keysAndBodies(ours(q, 2s));
  std::sort(got.begin(), got.end());
  const std::string id = identity();
  EXPECT_EQ(got,
            (Published{{"agent.report.businessinfo", "{" + id + R"(,"m":")" + id_ + "-waits\"}"},
                       {"agent.report.flowinfo", "{" + id + R"(,"m":")" + id_ + "-plain\"}"}}));
  // The rest of a slow message completes it, still without a close.
  ASSERT_FALSE(platform::SendAll(slowWriter, slow.substr(10)));
  EXPECT_TRUE(closedByWorker(slowWriter));
  EXPECT_EQ(keysAndBodies(ours(q, 2s)),
            (Published{{"agent.report.devinfo", "{" + id + R"(,"m":")" + id_ + "-slow\"}"}}));
  // Those that never complete are still open: they held nobody.
  EXPECT_FALSE(closedByWorker(halfOpen, 0));
  for (int fd : silent) EXPECT_FALSE(closedByWorker(fd, 0));
  for (int fd : silent) ::close(fd);
  for (int fd : {halfOpen, slowWriter, waiting, oversized}) ::close(fd);
}

// While the publish connection waits in its reconnect schedule, the loop
// keeps reading: the reports wait in order and go out in order once the
// broker is back.
TEST_F(ReportPathTest, ABrokerOutageDoesNotStopTheReading) {
  const std::string q = client_.TempQueue("agent", "#");
  testsupport::BrokerRelay relay;
  relay.Enable();
  config::testing::SetConfig(
      config::ParseYaml("mq:\n  protocol: amqp\n  host: 127.0.0.1\n  port: " +
                        std::to_string(relay.Port()) + "\n  user: guest\n  passwd: guest\n")
          .Value());
  conn_ = &msgq::NewConnection("relayed-" + id_, "agent", {});
  ASSERT_FALSE(conn_->Connect());
  platform::testing::SetClockSpeed(100);  // reconnect waits of 0.3 s, then 1.8 s
  {
    std::lock_guard lk(publish::Mutex);
    publish::PluginCmdMap["self"] = {1, ::getpid()};
  }
  startLoop();
  relay.Disable();
  while (conn_->IsOpen()) std::this_thread::sleep_for(10ms);

  // More than the listen backlog holds: a loop that stopped reading would
  // leave this sender blocked in connect.
  constexpr int kReports = 300;
  std::vector<std::string> want;
  for (int i = 0; i < kReports; ++i) {
    const int type = i % 50 == 7 ? 5 : 1;
    const std::string body = R"({"m":")" + id_ + R"(","seq":)" + std::to_string(i) + "}";
    want.push_back(ReportRoutingKey(type) + " " + ForwardBody(body).Value());
    const int fd = connectAndWrite(msgq::EncodeLocalMessage(type, body));
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Every one was read while the broker was away; none went out.
  auto received = [this] {
    const std::string log = logText();
    int n = 0;
    for (auto p = log.find("recv msg [{\\\"m\\\":\\\"" + id_); p != std::string::npos;
         p = log.find("recv msg [{\\\"m\\\":\\\"" + id_, p + 1))
      ++n;
    return n;
  };
  for (int i = 0; i < 1000 && received() < kReports; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(received(), kReports);
  EXPECT_TRUE(ours(q, 200ms).empty());

  relay.Enable();
  std::vector<std::string> got;
  for (int i = 0; i < 30 && got.size() < want.size(); ++i) {
    for (const auto& m : ours(q, 1s)) got.push_back(m.routingKey + " " + m.body);
  }
  EXPECT_EQ(got, want);
}

// Whatever stands at the socket path is cleared without following a link
// (or moved aside when it is a directory with content), and logged.
TEST_F(ReportPathTest, APlantedPathIsClearedBeforeListening) {
  const std::string path = msgq::AgentSocketPath;
  const std::string target = dir_ / "target";
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"directory with content",
       [&] {
         std::filesystem::create_directories(path + "/sub");
         WriteText(path + "/sub/kept", "kept");
       },
       "report socket path was taken, moved aside: [directory "},
      {"empty directory", [&] { std::filesystem::create_directory(path); },
       "report socket path was taken, removed: [directory]"},
      {"file", [&] { WriteText(path, "x"); }, "report socket path was taken, removed: [file]"},
      {"link to a file", [&] { std::filesystem::create_symlink(target, path); },
       "report socket path was taken, removed: [symbolic link]"},
      {"link to a directory",
       [&] {
         std::filesystem::create_directory(target + "-dir");
         std::filesystem::create_symlink(target + "-dir", path);
       },
       "report socket path was taken, removed: [symbolic link]"},
      {"dangling link", [&] { std::filesystem::create_symlink(dir_ / "nowhere", path); },
       "report socket path was taken, removed: [symbolic link]"},
  };
  WriteText(target, "target");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    c.plant();
    const std::size_t logStart = logText().size();
    loop_ = platform::Start("loop", [this] { LoopRecvPluginMsg(*conn_); });
    while (!std::filesystem::is_socket(std::filesystem::symlink_status(path)))
      std::this_thread::sleep_for(10ms);
    testing::StopLoop();
    loop_.join();
    const std::string log = logText().substr(logStart);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(ReadText(target), "target");
    EXPECT_TRUE(std::filesystem::is_directory(target + "-dir") ||
                !std::filesystem::exists(target + "-dir"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
  }
  // The directory that was moved aside kept what it held.
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind("agent.sock.", 0) == 0) {
      ++aside;
      EXPECT_EQ(ReadText(e.path() / "sub/kept"), "kept");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(ReportPathTest, StartLoadsTheFlowChecksumAndReleasesAllFreeWhenContainersRun) {
  ASSERT_FALSE(db::Operation("update flow set checksum = ?", {std::string("0123abcd")}));
  publish::AllFree = false;
  startLoop();
  // The loop accepts only after the boot decision.
  Sender nobody(msgq::AgentSocketPath, {""});
  ASSERT_EQ(nobody.Run(), 0);
  EXPECT_TRUE(publish::AllFree);
  EXPECT_EQ(FlowInfoMd5, "0123abcd");
}

// The flow store's states: what a registration publish that failed or went
// through does to each, including the states a kill leaves between two
// changes (a new file with its checksum recorded or not yet, a file that
// outlived the record of the empty store).
enum class Start {
  Initial,
  Empty,
  Holding,
  Replaced,
  Truncated,
  Unwritable,
  NewRecorded,
  NewUnrecorded,
  EmptiedFileLeft
};

TEST_F(ReportPathTest, FlowStoreStateTable) {
  const std::string fixband = client_.TempQueue("agent.fixband", "#");
  const std::string regedt = client_.TempQueue("agent", "agent.report.regedt");
  struct Case {
    Start start;
    bool publishOk;
    std::optional<std::vector<std::string>> lines;  // the store afterwards; nullopt: no file
    std::vector<std::string> resent;                // to agent.fixband
    const char* log;
    const char* notLog = nullptr;
  };
  auto body = [this](const std::string& tag) { return R"({"reg":")" + id_ + "-" + tag + R"("})"; };
  const std::string a = body("a"), b = body("b"), x = body("x"), cur = body("cur");
  const std::vector<Case> cases = {
      // A fresh box keeps its first failed registration report.
      {Start::Initial, false, std::vector{cur}, {}, "append FLOWCRYPT is "},
      {Start::Empty, false, std::vector{cur}, {}, "append FLOWCRYPT is "},
      {Start::Holding, false, std::vector{a, b, cur}, {}, "append FLOWCRYPT is "},
      {Start::Replaced, false, std::nullopt, {}, "FLOWCRYPT's MD5 unsafe , drop it!"},
      {Start::Truncated, false, std::nullopt, {}, "FLOWCRYPT's MD5 unsafe , drop it!"},
      // A store that cannot be rewritten stays as it was.
      {Start::Unwritable,
       false,
       std::vector{a, b},
       {},
       "write FLOWCRYPT failed",
       "append FLOWCRYPT is "},
      {Start::NewRecorded, false, std::vector{a, b, x, cur}, {}, "roll forward FLOWCRYPT"},
      {Start::NewUnrecorded, false, std::vector{a, b, cur}, {}, "roll back FLOWCRYPT"},
      {Start::EmptiedFileLeft, false, std::vector{cur}, {}, "remove FLOWCRYPT of an emptied"},
      {Start::Initial, true, std::nullopt, {}, nullptr},
      {Start::Empty, true, std::nullopt, {}, nullptr},
      {Start::Holding, true, std::nullopt, {a, b}, "FLOWCRYPT's MD5 safe , send it!"},
      {Start::Replaced, true, std::nullopt, {}, "FLOWCRYPT's MD5 unsafe , drop it not send!"},
      {Start::NewRecorded, true, std::nullopt, {a, b, x}, "roll forward FLOWCRYPT"},
      {Start::NewUnrecorded, true, std::nullopt, {a, b}, "roll back FLOWCRYPT"},
      {Start::EmptiedFileLeft, true, std::nullopt, {}, "remove FLOWCRYPT of an emptied"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    std::filesystem::remove_all(FlowStoreFile + ".new");
    (void)platform::RemoveFile(FlowStoreFile);
    ASSERT_FALSE(db::Operation("update flow set checksum = ?", {std::string(db::kFlowSeed)}));
    FlowInfoMd5 = std::string(db::kFlowSeed);
    if (c.start != Start::Initial) {
      ASSERT_FALSE(db::Operation("update flow set checksum = ''"));
      FlowInfoMd5.clear();
    }
    if (c.start != Start::Initial && c.start != Start::Empty) {
      report(*dead_, a, 5);
      report(*dead_, b, 6);
      ASSERT_EQ(config::DecryptBytes(ReadText(FlowStoreFile)), a + "\n" + b + "\n");
    }
    if (c.start == Start::Replaced) WriteText(FlowStoreFile, config::EncryptBytes(a + "\n"));
    if (c.start == Start::Truncated) std::filesystem::resize_file(FlowStoreFile, 5);
    if (c.start == Start::Unwritable) std::filesystem::create_directory(FlowStoreFile + ".new");
    if (c.start == Start::NewRecorded || c.start == Start::NewUnrecorded) {
      const std::string next = config::EncryptBytes(a + "\n" + b + "\n" + x + "\n");
      WriteText(FlowStoreFile + ".new", next);
      if (c.start == Start::NewRecorded) {
        ASSERT_FALSE(db::Operation("update flow set checksum = ?", {platform::Md5Hex(next)}));
        FlowInfoMd5 = platform::Md5Hex(next);
      }
    }
    if (c.start == Start::EmptiedFileLeft) {
      ASSERT_FALSE(db::Operation("update flow set checksum = ''"));
      FlowInfoMd5.clear();
    }
    const std::string before = ReadText(FlowStoreFile);
    const std::size_t logStart = logText().size();

    report(c.publishOk ? *conn_ : *dead_, cur, 5);

    std::string stored;
    ASSERT_FALSE(db::QueryOne("select checksum from flow", {&stored}));
    EXPECT_EQ(stored, FlowInfoMd5);
    if (c.lines) {
      std::string want;
      for (const auto& l : *c.lines) want += l + "\n";
      const std::string file = ReadText(FlowStoreFile);
      EXPECT_EQ(config::DecryptBytes(file), want);
      EXPECT_EQ(FlowInfoMd5, platform::Md5Hex(file));
    } else {
      EXPECT_FALSE(platform::FileExists(FlowStoreFile));
      EXPECT_EQ(FlowInfoMd5, c.start == Start::Initial ? std::string(db::kFlowSeed) : "");
    }
    if (c.start == Start::Unwritable) {
      EXPECT_EQ(ReadText(FlowStoreFile), before);
    }
    std::vector<std::string> resent;
    for (const auto& m : ours(fixband, c.publishOk ? 500ms : 50ms)) resent.push_back(m.body);
    EXPECT_EQ(resent, c.resent);
    const auto published = ours(regedt, c.publishOk ? 500ms : 50ms);
    EXPECT_EQ(published.size(), c.publishOk ? 1u : 0u);
    if (c.log) {
      EXPECT_NE(logText().find(c.log, logStart), std::string::npos) << c.log;
    }
    if (c.notLog) {
      EXPECT_EQ(logText().find(c.notLog, logStart), std::string::npos) << c.notLog;
    }
    if (c.start != Start::Unwritable) {
      EXPECT_FALSE(platform::FileExists(FlowStoreFile + ".new"));
    }
  }
  std::filesystem::remove_all(FlowStoreFile + ".new");
}

TEST_F(ReportPathTest, AMultiLineReportIsStoredAsOneLineAndSentBackWhole) {
  const std::string fixband = client_.TempQueue("agent.fixband", "#");
  const std::string pretty = "{\n  \"reg\": \"" + id_ + "\",\n  \"n\": [1,\n 2]\n}";
  report(*dead_, pretty, 6);
  EXPECT_EQ(config::DecryptBytes(ReadText(FlowStoreFile)),
            "{   \"reg\": \"" + id_ + "\",   \"n\": [1,  2] }\n");
  report(*conn_, R"({"reg":")" + id_ + R"(-ok"})", 6);
  const auto resent = ours(fixband, 1s);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(platform::ParseJson(resent[0].body).Value(), platform::ParseJson(pretty).Value());
  EXPECT_FALSE(platform::FileExists(FlowStoreFile));
}

TEST_F(ReportPathTest, TheStoreIsBoundedByLinesAndBytesDroppingTheOldest) {
  auto body = [this](int i) { return R"({"reg":")" + id_ + "-" + std::to_string(i) + R"("})"; };
  const std::size_t lineSize = body(0).size() + 1;
  struct Case {
    std::size_t maxLines, maxBytes;
    int reports;
    int kept;  // the newest ones
  };
  // The newest report stays even when it alone is beyond the bound.
  for (const Case& c : {Case{3, 1 << 20, 5, 3}, Case{100, 2 * lineSize + 1, 5, 2},
                        Case{3, 1 << 20, 3, 3}, Case{100, 10, 3, 1}}) {
    SCOPED_TRACE(std::to_string(c.maxLines) + " lines, " + std::to_string(c.maxBytes) + " bytes");
    (void)platform::RemoveFile(FlowStoreFile);
    ASSERT_FALSE(db::Operation("update flow set checksum = ''"));
    FlowInfoMd5.clear();
    FlowStoreMaxLines = c.maxLines;
    FlowStoreMaxBytes = c.maxBytes;
    const std::size_t logStart = logText().size();
    for (int i = 0; i < c.reports; ++i) report(*dead_, body(i), 5);
    std::string want;
    for (int i = c.reports - c.kept; i < c.reports; ++i) want += body(i) + "\n";
    EXPECT_EQ(config::DecryptBytes(ReadText(FlowStoreFile)), want);
    const auto dropped = logText().find("FLOWCRYPT full, drop the oldest reports", logStart);
    EXPECT_EQ(dropped != std::string::npos, c.kept < c.reports);
  }
  FlowStoreMaxLines = 10000;
  FlowStoreMaxBytes = 8 << 20;
}

TEST_F(ReportPathTest, AMissingFlowRowIsCreatedSoTheStoreOutlivesARestart) {
  ASSERT_FALSE(db::Operation("delete from flow"));
  FlowInfoMd5.clear();
  const std::string kept = R"({"reg":")" + id_ + R"("})";
  report(*dead_, kept, 5);
  std::string stored;
  ASSERT_FALSE(db::QueryOne("select checksum from flow", {&stored}));
  EXPECT_EQ(stored, platform::Md5Hex(ReadText(FlowStoreFile)));
  EXPECT_NE(logText().find("flow row missing, create it"), std::string::npos);
  // What the next worker loads matches the store: the next report is kept beside it.
  FlowInfoMd5 = stored;
  report(*dead_, kept, 5);
  EXPECT_EQ(config::DecryptBytes(ReadText(FlowStoreFile)), kept + "\n" + kept + "\n");
}

TEST_F(ReportPathTest, TheStoreLogLineMasksAccountDataAndTheStoreKeepsItWhole) {
  msgq::PublishLogMasker = publish::MaskTaskBody;
  const std::string secret = "acct-" + id_;
  const std::string msg = R"({"dockerParamStr":"{\"pppoe_info\":\")" + secret +
                          R"(\"}","pppoe_info":")" + secret + R"(","reg":")" + id_ + R"("})";
  report(*dead_, msg, 5);
  msgq::PublishLogMasker = nullptr;
  EXPECT_EQ(config::DecryptBytes(ReadText(FlowStoreFile)), msg + "\n");
  const std::string log = logText();
  EXPECT_NE(log.find("append FLOWCRYPT is "), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST_F(ReportPathTest, LifecycleReports) {
  const std::string q = client_.TempQueue("agent", "agent.report.error");
  const auto now = platform::UnixSeconds();
  agentHandle(*conn_, R"({"Agent":"0"})", 240);
  const auto first = ours(q, 1s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].body, platform::ToJson(BuildLifecycleReport(0, 0)));
  for (const char* agent : {"3", "4"}) {
    agentHandle(*conn_, R"({"Agent":")" + std::string(agent) + R"("})", 240);
    const auto got = ours(q, 1s);
    ASSERT_EQ(got.size(), 1u) << agent;
    const auto r = platform::ParseJson(got[0].body).Value();
    EXPECT_EQ(r["Flag"], std::stoi(agent));
    EXPECT_GE(r["TimeStamp"].get<std::int64_t>(), now);
    EXPECT_EQ(r.size(), 8u);
  }
  // Nothing for another status, nor for null (no record yet).
  agentHandle(*conn_, R"({"Agent":"7"})", 240);
  agentHandle(*conn_, "null", 240);
  agentHandle(*conn_, R"({"Agent":0})", 240);
  EXPECT_TRUE(ours(q, 300ms).empty());
  publish::AllFree = false;
  agentHandle(*conn_, "{not json", 240);
  EXPECT_TRUE(publish::AllFree);
  EXPECT_NE(logText().find(" agenthandle failed, msg type is [240]"), std::string::npos);
}

TEST_F(ReportPathTest, UpdateOutcomesRecordTheAgentAndCloseTheTaskRow) {
  const std::string q = client_.TempQueue("agent", "agent.report.agentUpdate");
  auto addTask = [](const std::string& id, const std::string& version) {
    ASSERT_FALSE(db::Operation(
        "insert into task_record(id, sn, signal, tag, version, create_time) values(?, 's', "
        "'upgrade', 'agent', ?, 0)",
        {id, version}));
  };
  auto task = [](const std::string& id) {
    std::int64_t status = -1, reported = -1;
    EXPECT_FALSE(db::QueryOne("select status, report_status from task_record where id = ?",
                              {&status, &reported}, {id}));
    return std::pair{status, reported};
  };
  auto agentRow = [] {
    std::string name, version, checksum;
    std::int64_t status = -1, rows = 0;
    EXPECT_FALSE(db::QueryOne("select count(1) from tag where id = 'agent' and sn = ?", {&rows},
                              {msgq::Sn}));
    (void)db::QueryOne("select name, version, checksum, status from tag where id = 'agent'",
                       {&name, &version, &checksum, &status});
    return std::tuple{rows, name, version, checksum, status};
  };
  auto record = [this](const std::string& agent, const std::string& taskId, const std::string& ver,
                       const std::string& extra) {
    return R"({"Agent":")" + agent + R"(","taskId":")" + taskId + id_ +
           R"(","tag":"agent","signal":"upgrade","version":")" + ver + R"(","imageSum":"sum)" +
           ver + R"(","imageAddr":"/w/agent-)" + ver + R"(","dockerParamStr":"{}")" + extra + "}";
  };
  addTask("t1" + id_, "2");
  agentHandle(*conn_, record("1", "t1", "2", R"(,"BusinessId":3,"versionId":4.7,"fanout":"f")"),
              240);
  EXPECT_EQ(agentRow(), std::tuple(std::int64_t{1}, std::string("agent"), std::string("2"),
                                   std::string("sum2"), std::int64_t{1}));
  EXPECT_EQ(task("t1" + id_), std::pair(std::int64_t{1}, std::int64_t{1}));
  auto got = ours(q, 1s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"businessId":3,"fanout":"f","organization":"o","pipe":"p",)"
                         R"("signal":"upgrade","sn":"SN-)" +
                             id_ + R"(","status":1,"tag":"agent","taskId":"t1)" + id_ +
                             R"(","vendor":"v","version":"2","versionId":4})");

  // The second success finds the row and takes the update's file name.
  addTask("t2" + id_, "3");
  agentHandle(*conn_, record("1", "t2", "3", ""), 240);
  EXPECT_EQ(agentRow(), std::tuple(std::int64_t{1}, std::string("/w/agent-3"), std::string("3"),
                                   std::string("sum3"), std::int64_t{1}));
  ASSERT_EQ(ours(q, 1s).size(), 1u);

  // A rolled-back update leaves the agent row alone.
  addTask("t3" + id_, "4");
  agentHandle(*conn_, record("2", "t3", "4", ""), 240);
  EXPECT_EQ(agentRow(), std::tuple(std::int64_t{1}, std::string("/w/agent-3"), std::string("3"),
                                   std::string("sum3"), std::int64_t{1}));
  EXPECT_EQ(task("t3" + id_), std::pair(std::int64_t{2}, std::int64_t{1}));
  got = ours(q, 1s);
  ASSERT_EQ(got.size(), 1u);
  const auto r = platform::ParseJson(got[0].body).Value();
  EXPECT_EQ(r["status"], 2);
  EXPECT_FALSE(r.contains("fanout"));

  // A record without its required members changes and sends nothing.
  addTask("t4" + id_, "5");
  agentHandle(*conn_, R"({"Agent":"1","taskId":"t4)" + id_ + R"(","version":"5"})", 240);
  EXPECT_EQ(task("t4" + id_), std::pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_TRUE(ours(q, 300ms).empty());
}

}  // namespace
}  // namespace agent::report
