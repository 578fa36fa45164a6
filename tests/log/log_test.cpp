#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "log/log.hpp"
#include "tests/support/harness.hpp"

namespace agent::log {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;

// Records are in local time: pin the zone so the expected text is fixed.
class LogRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    testing::ZoneChanged();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
    testing::ZoneChanged();
    testing::Reset();
  }
};

TEST_F(LogRecord, IsByteExact) {
  // 2021-01-02T03:04:05Z is 11:04:05 in +08:00.
  const std::int64_t t = 1609556645;
  EXPECT_EQ(FormatRecord(Level::Info, "main/entry.cpp", 57, "Process PID[1234]", t),
            R"({"app":"zorEdodo","file":"main/entry.cpp","level":"info","line":57,)"
            R"("msg":"Process PID[1234]","time":"2021-01-02T11:04:05+08:00"})");
  EXPECT_EQ(
      FormatRecord(Level::Error, "", 0, "a<b>&\"c\"", t),
      R"({"app":"zorEdodo","level":"error","msg":"a\u003cb\u003e\u0026\"c\"","time":"2021-01-02T11:04:05+08:00"})");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  testing::ZoneChanged();
  EXPECT_EQ(
      FormatRecord(Level::Panic, "x.cpp", 1, "", t),
      R"({"app":"zorEdodo","file":"x.cpp","level":"panic","line":1,"msg":"","time":"2021-01-02T03:04:05Z"})");
  ::setenv("TZ", "America/St_Johns", 1);  // negative offset with minutes
  ::tzset();
  testing::ZoneChanged();
  EXPECT_NE(
      FormatRecord(Level::Debug, "x.cpp", 1, "", t).find(R"("time":"2021-01-01T23:34:05-03:30")"),
      std::string::npos);
}

TEST_F(LogRecord, MessageTextThenValuesInBrackets) {
  EXPECT_EQ(FormatMsg("recv msg ", "x", "===", 253), "recv msg [x === 253]");
  EXPECT_EQ(FormatMsg("agent restart ! !"), "agent restart ! ![]");
  EXPECT_EQ(FormatMsg("e", platform::Error::Make("boom"), platform::Error(), nullptr),
            "e[boom <nil> <nil>]");
  EXPECT_EQ(FormatMsg("v", std::vector<int>{1, 2}, std::map<std::string, int>{{"b", 2}, {"a", 1}},
                      true, 0.5),
            "v[[1 2] map[a:1 b:2] true 0.5]");
  EXPECT_EQ(FormatMsg("中文:", std::string("值")), "中文:[值]");
}

TEST_F(LogRecord, LevelFilterAndCallerPosition) {
  struct Case {
    const char* name;
    bool error, info, debug;
  };
  const Case cases[] = {
      {"ERROR", true, false, false}, {"panic", false, false, false}, {"fatal", false, false, false},
      {"warn", true, false, false},  {"info", true, true, false},    {"verbose", true, true, false},
      {"Debug", true, true, true},   {"trace", true, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Init(dir / "agent.log", c.name);
    Error("e");
    Info("i");
    Debug("d");
    const int line = __LINE__ - 3;
    const std::string text = ReadText(dir / "agent.log");
    EXPECT_EQ(text.find(R"("level":"error")") != std::string::npos, c.error) << c.name;
    EXPECT_EQ(text.find(R"("level":"info")") != std::string::npos, c.info) << c.name;
    EXPECT_EQ(text.find(R"("level":"debug")") != std::string::npos, c.debug) << c.name;
    if (c.error) {
      EXPECT_NE(text.find(R"("file":"tests/log/log_test.cpp","level":"error","line":)" +
                          std::to_string(line)),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(LogRecord, PanicWritesEvenAtPanicLevelThenThrows) {
  TempDir dir;
  Init(dir / "agent.log", "panic");
  EXPECT_THROW(Panic("stop ", 1), platform::PanicError);
  EXPECT_NE(ReadText(dir / "agent.log").find(R"("level":"panic")"), std::string::npos);
}

TEST_F(LogRecord, AppendsAndCreates0644) {
  TempDir dir;
  testsupport::WriteText(dir / "agent.log", "old\n");
  const mode_t old = ::umask(0);
  Init(dir / "new.log", "info");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Init(dir / "agent.log", "info");
  Info("appended");
  const auto text = ReadText(dir / "agent.log");
  EXPECT_EQ(text.rfind("old\n", 0), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(LogInitDeath, MissingDirectoryLogsTheOpenErrorToStandardError) {
  EXPECT_EXIT(
      {
        Init("/nonexistent-dir/agent.log", "info");
        Info("still here");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "No such file or directory.*\n.*still here");
}

}  // namespace
}  // namespace agent::log
