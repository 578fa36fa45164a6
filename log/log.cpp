#include "log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace agent::log {
namespace {

struct State {
  std::mutex mu;
  Level level = Level::Info;
  int fileFd = -1;
  bool toStdout = false;  // after Init: file then standard output
  bool stdoutIsNull = false;
};
State& state() {
  static State s;
  return s;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "info";
}

std::string rfc3339(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

// Records come many to a second: each thread keeps the last second's text.
// The zone is read once per process, as localtime_r reads it.
struct TimeCache {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  std::string text;
};
thread_local TimeCache timeCache;

const std::string& timeText(std::int64_t t) {
  if (t != timeCache.second) {
    timeCache.text = rfc3339(t);
    timeCache.second = t;
  }
  return timeCache.text;
}

bool isNullDevice(int fd) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && S_ISCHR(a.st_mode) && ::stat("/dev/null", &b) == 0 &&
         S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

void fatalHandler(const std::string& message) {
  Write(Level::Fatal, std::source_location::current(), FormatMsg(message));
  std::_Exit(1);
}

}  // namespace

Level ParseLevel(std::string_view name) {
  std::string n(name);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "panic") return Level::Panic;
  if (n == "fatal") return Level::Fatal;
  if (n == "error") return Level::Error;
  if (n == "warn" || n == "warning") return Level::Warn;
  if (n == "debug") return Level::Debug;
  if (n == "trace") return Level::Trace;
  return Level::Info;
}

void InstallFatalHandler() { config::SetFatalHandler(fatalHandler); }

bool Init(const std::string& logFile, const std::string& logLevel) {
  InstallFatalHandler();
  const int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const int err = errno;
  {
    std::lock_guard lk(state().mu);
    state().level = ParseLevel(logLevel);
    if (fd >= 0) {
      if (state().fileFd >= 0) ::close(state().fileFd);
      state().fileFd = fd;
      state().toStdout = true;
    }
  }
  StdoutChanged();
  if (fd < 0) Error(platform::Error::FromErrno(err, "open " + logFile).Text());
  return fd >= 0;
}

void StdoutChanged() {
  const bool null = isNullDevice(1);
  std::lock_guard lk(state().mu);
  state().stdoutIsNull = null;
}

bool Enabled(Level level) { return level <= state().level; }

void AppendValue(std::string& out, std::string_view v) { out.append(v); }
void AppendValue(std::string& out, bool v) { out += v ? "true" : "false"; }
void AppendValue(std::string& out, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Shortest form that reads back the same.
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  out += buf;
}
void AppendValue(std::string& out, const platform::Error& e) {
  if (e) {
    out += e.Text();
  } else {
    out += "<nil>";
  }
}
void AppendValue(std::string& out, const platform::Json& j) { out += platform::ToJson(j); }
void AppendValue(std::string& out, std::nullptr_t) { out += "<nil>"; }

std::string FormatRecord(Level level, std::string_view file, int line, std::string_view msg,
                         std::int64_t unixTime) {
  std::string rec;
  rec.reserve(112 + file.size() + msg.size() + msg.size() / 8);
  rec += R"({"app":"zorEdodo",)";
  if (!file.empty()) {
    rec += R"("file":)";
    platform::AppendJsonString(rec, file);
    rec += ',';
  }
  rec += R"("level":")";
  rec += levelName(level);
  rec += "\",";
  if (!file.empty()) {
    rec += R"("line":)";
    rec += std::to_string(line);
    rec += ',';
  }
  rec += R"("msg":)";
  platform::AppendJsonString(rec, msg);
  rec += R"(,"time":")";
  rec += timeText(unixTime);
  rec += "\"}";
  return rec;
}

void Write(Level level, const std::source_location& loc, const std::string& msg) {
  const char* fname = loc.file_name();
  std::string rec = FormatRecord(level, fname ? std::string_view(fname) : std::string_view(),
                                 static_cast<int>(loc.line()), msg, platform::UnixSeconds());
  rec += '\n';
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.fileFd >= 0) (void)platform::WriteAll(s.fileFd, rec);
  if (!s.toStdout) {
    (void)platform::WriteAll(2, rec);
  } else if (!s.stdoutIsNull) {
    (void)platform::WriteAll(1, rec);
  }
}

namespace testing {
void ZoneChanged() { timeCache = TimeCache{}; }

void Reset() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.fileFd >= 0) ::close(s.fileFd);
  s.fileFd = -1;
  s.toStdout = false;
  s.stdoutIsNull = false;
  s.level = Level::Info;
}
}  // namespace testing

}  // namespace agent::log
