#include "msgq/local_message.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "platform/unix_socket.hpp"
#include "tests/support/harness.hpp"

namespace agent::msgq {
namespace {

using platform::Fd;
using testsupport::ReadText;
using testsupport::TempDir;

// A listening socket in a temporary directory, as the receive loops have one.
class LocalMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "r.sock";
    auto l = platform::UnixListen(path_);
    ASSERT_TRUE(l.Ok()) << l.Err().Text();
    listener_ = std::move(*l);
    log::Init(dir_ / "agent.log", "debug");
  }
  void TearDown() override {
    log::testing::Reset();
    LocalReadDeadline = std::chrono::milliseconds(3000);
  }

  Fd accept() {
    auto c = platform::UnixAccept(listener_.get());
    EXPECT_TRUE(c.Ok());
    return c ? std::move(*c) : Fd();
  }
  std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  // Connects, writes raw bytes, closes; returns what MsgRcv makes of them.
  platform::Result<LocalMessage> receiveRaw(const std::string& bytes) {
    {
      auto c = platform::UnixConnect(path_);
      EXPECT_TRUE(c.Ok());
      EXPECT_FALSE(platform::SendAll(c->get(), bytes));
    }
    Fd conn = accept();
    return MsgRcv(conn.get());
  }

  TempDir dir_;
  std::string path_;
  Fd listener_;
};

// Runs fn with standard output going to a file; returns what was printed.
template <class F>
std::string captureStdout(const TempDir& dir, F fn) {
  const std::string file = dir / "stdout";
  const int saved = ::dup(STDOUT_FILENO);
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, STDOUT_FILENO);
  ::close(out);
  fn();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return ReadText(file);
}

TEST_F(LocalMessageTest, MsgSndWritesTheExactObjectAndPrintsIt) {
  const struct {
    int type;
    std::string body;
    std::string want;
  } cases[] = {
      {2, R"({"a":"b"})", R"({"MsgBody":"{\"a\":\"b\"}","MsgType":2})"},
      {253, R"({"Agent":"1"})", R"({"MsgBody":"{\"Agent\":\"1\"}","MsgType":253})"},
      {5, "<x>&\n", R"({"MsgBody":"\u003cx\u003e\u0026\n","MsgType":5})"},
      {240, "null", R"({"MsgBody":"null","MsgType":240})"},
  };
  for (const auto& c : cases) {
    const std::string printed =
        captureStdout(dir_, [&] { EXPECT_FALSE(MsgSnd(path_, c.type, c.body)); });
    EXPECT_EQ(printed, c.want + "\n");
    Fd conn = accept();
    EXPECT_EQ(readAll(conn.get()), c.want);
  }
}

TEST_F(LocalMessageTest, MsgRcvDecodesOrDropsWhatArrives) {
  const struct {
    std::string bytes;
    int type;
    std::string body;
  } cases[] = {
      {R"({"MsgBody":"x","MsgType":7.9})", 7, "x"},
      {R"({"msgbody":"y","MSGTYPE":3})", 3, "y"},
      {R"({"MsgType":-2.5,"Other":1})", -2, ""},
      {R"({"MsgBody":"","MsgType":1})", 1, ""},
      {"not json", 0, ""},
      {"[1,2]", 0, ""},
      {R"({"MsgBody":5,"MsgType":1})", 0, ""},
      {R"({"MsgBody":"z","MsgType":"1"})", 0, ""},
      {R"({"MsgBody":"z","MsgType":1e300})", 0, ""},
  };
  for (const auto& c : cases) {
    auto m = receiveRaw(c.bytes);
    ASSERT_TRUE(m.Ok()) << c.bytes;
    EXPECT_EQ(m->MsgType, c.type) << c.bytes;
    EXPECT_EQ(m->MsgBody, c.body) << c.bytes;
  }
}

// The usual form has a fast decoder; it and the parser must agree on that
// form and on everything near it, which the fast decoder hands to the parser.
TEST_F(LocalMessageTest, TheUsualFormDecodesAsTheParserDecodesIt) {
  const std::string body = R"({"a":"q\"uote\\ \/ tab\t","n":[1,2.5]})";
  const std::string canonical = EncodeLocalMessage(12, body);
  ASSERT_EQ(canonical.substr(0, 12), R"({"MsgBody":")");
  const std::string cases[] = {
      canonical,
      canonical + " \n\r\t",
      canonical + "x",
      canonical + std::string(1, '\0'),
      EncodeLocalMessage(-2147483647 - 1, "b\b\f\n\r"),
      EncodeLocalMessage(2147483647, ""),
      EncodeLocalMessage(0, "caf\xc3\xa9 \xff"),
      EncodeLocalMessage(3,
                         "a\x01"
                         "b"),
      R"({"MsgBody":"\b\f\n\r\t\/\"\\","MsgType":1})",
      R"({"MsgBody":"x\u0041\ud83d\ude00","MsgType":1})",
      R"({"MsgBody":"\ude00","MsgType":1})",
      R"({"MsgBody":"\ud83d","MsgType":1})",
      R"({"MsgBody":"x\q","MsgType":1})",
      R"({"MsgBody":"x","MsgType":-0})",
      R"({"MsgBody":"x","MsgType":-})",
      R"({"MsgBody":"x","MsgType":01})",
      R"({"MsgBody":"x","MsgType":2147483648})",
      R"({"MsgBody":"x","MsgType":-2147483649})",
      R"({"MsgBody":"x","MsgType":99999999999})",
      R"({"MsgBody":"x","MsgType":1.9})",
      R"({"MsgBody":"x","MsgType":1e2})",
      R"({"MsgBody":"x","MsgType":1,"MsgType":2})",
      R"({"MsgBody":"x","MsgType":1})",
      R"({"MsgBody":"x","MsgType":1)",
      R"({"MsgBody":"x)",
      R"({"MsgBody":"x\)",
      R"({"MsgBody":"x","MsgType" :1})",
      R"({"MsgBody":null,"MsgType":1})",
  };
  for (const auto& c : cases) {
    const LocalMessage fast = DecodeLocalMessage(c);
    const LocalMessage slow = testing::DecodeWithParser(c);
    EXPECT_EQ(fast.MsgType, slow.MsgType) << c;
    EXPECT_EQ(fast.MsgBody, slow.MsgBody) << c;
  }
  // And the usual form takes the fast way.
  LocalMessage usual;
  ASSERT_TRUE(testing::DecodeUsualForm(canonical, usual));
  EXPECT_EQ(usual.MsgBody, body);
  EXPECT_EQ(usual.MsgType, 12);
}

TEST_F(LocalMessageTest, AMessageMustFitInOneReadOf81920Bytes) {
  const std::string frame = R"({"MsgBody":"","MsgType":1})";
  for (const std::size_t total : {kMaxLocalMessage, kMaxLocalMessage + 1}) {
    const std::string body(total - frame.size(), 'a');
    const std::string bytes = EncodeLocalMessage(1, body);
    ASSERT_EQ(bytes.size(), total);
    auto m = receiveRaw(bytes);
    ASSERT_TRUE(m.Ok());
    EXPECT_EQ(m->MsgBody, total == kMaxLocalMessage ? body : "") << total;
  }
}

TEST_F(LocalMessageTest, ALargeMessageArrivingInPiecesIsReadWhole) {
  // The reader waits before the sender writes, so it wakes on the first piece;
  // a small send buffer makes the kernel split the write into many.
  const std::string body(70000, 'p');
  const std::string bytes = EncodeLocalMessage(2, body);
  auto sender = platform::UnixConnect(path_);
  ASSERT_TRUE(sender.Ok());
  const int small = 4096;
  ASSERT_EQ(::setsockopt(sender->get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Fd conn = accept();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)platform::SendAll(sender->get(), bytes);
    *sender = Fd();  // closes: the message is complete
  });
  auto m = MsgRcv(conn.get());
  conn = Fd();  // a reader that stopped early must not leave the writer blocked
  writer.join();
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  EXPECT_EQ(m->MsgType, 2);
  EXPECT_EQ(m->MsgBody.size(), body.size());
}

TEST_F(LocalMessageTest, ASilentOrVanishedPeerDoesNotHoldTheReader) {
  LocalReadDeadline = std::chrono::milliseconds(300);
  auto silent = platform::UnixConnect(path_);  // stays open, sends nothing
  ASSERT_TRUE(silent.Ok());
  Fd conn = accept();
  auto m = MsgRcv(conn.get());
  ASSERT_FALSE(m.Ok());
  EXPECT_NE(m.Err().Text().find("timeout"), std::string::npos) << m.Err().Text();

  { auto gone = platform::UnixConnect(path_); }
  Fd conn2 = accept();
  EXPECT_FALSE(MsgRcv(conn2.get()).Ok());

  // One that writes a whole message and keeps the connection: read at the deadline.
  auto lingering = platform::UnixConnect(path_);
  ASSERT_TRUE(lingering.Ok());
  ASSERT_FALSE(platform::SendAll(lingering->get(), EncodeLocalMessage(3, "{}")));
  Fd conn3 = accept();
  auto m3 = MsgRcv(conn3.get());
  ASSERT_TRUE(m3.Ok()) << m3.Err().Text();
  EXPECT_EQ(m3->MsgType, 3);
}

TEST_F(LocalMessageTest, ReportsWriteTheirValueAsTheBody) {
  platform::Json value = {{"b", 1}, {"a", "<"}};
  EXPECT_FALSE(ReportJson2Msgq(path_, 1, value));
  Fd c1 = accept();
  auto m1 = MsgRcv(c1.get());
  ASSERT_TRUE(m1.Ok());
  EXPECT_EQ(m1->MsgBody, R"({"a":"\u003c","b":1})");

  ReportPluginStatus2Msgq(path_, 254, {{"zeta", {1, 20}}, {"alpha", {0, 0}}});
  Fd c2 = accept();
  auto m2 = MsgRcv(c2.get());
  ASSERT_TRUE(m2.Ok());
  EXPECT_EQ(m2->MsgType, 254);
  EXPECT_EQ(m2->MsgBody, R"({"alpha":{"Status":0,"Pid":0},"zeta":{"Status":1,"Pid":20}})");
}

TEST_F(LocalMessageTest, SendingToNobodyFailsWithARecord) {
  const std::string nobody = dir_ / "none.sock";
  EXPECT_TRUE(MsgSnd(nobody, 253, "{}"));
  EXPECT_TRUE(ReportJson2Msgq(nobody, 7, platform::Json::object()));
  const std::string log = ReadText(dir_ / "agent.log");
  EXPECT_NE(log.find(nobody + "[ not listened dial unix"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(fail to MsgSnd[[7 ] : {}])"), std::string::npos) << log;
}

}  // namespace
}  // namespace agent::msgq
