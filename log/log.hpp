// The process-wide JSON logger. One record per line, written whole with one
// write to each destination:
//   {"app":"zorEdodo","file":...,"level":...,"line":...,"msg":...,"time":...}
// `msg` is the text followed by "[", the extra values separated by blanks, "]".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace agent::log {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

Level ParseLevel(std::string_view name);

// Makes configuration errors end the process with a "fatal" record (on
// standard error until Init has opened the log file).
void InstallFatalHandler();

// Opens logFile (append, created 0644) and sets the level. Before Init records
// go to standard error at level info. Returns whether the log file opened.
bool Init(const std::string& logFile, const std::string& logLevel);

// To be called after standard output was pointed elsewhere: a copy of each
// record to the null device is a system call that nobody reads.
void StdoutChanged();

// The message text, with the caller's position captured where it is written.
struct Msg {
  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  Msg(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// Default text forms of extra values.
void AppendValue(std::string& out, std::string_view v);
inline void AppendValue(std::string& out, const char* v) {
  AppendValue(out, std::string_view(v ? v : "<nil>"));
}
inline void AppendValue(std::string& out, const std::string& v) {
  AppendValue(out, std::string_view(v));
}
void AppendValue(std::string& out, bool v);
void AppendValue(std::string& out, double v);
void AppendValue(std::string& out, const platform::Error& e);
void AppendValue(std::string& out, const platform::Json& j);
void AppendValue(std::string& out, std::nullptr_t);
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                        !std::is_same_v<I, char>,
                                    int> = 0>
void AppendValue(std::string& out, I v) {
  out += std::to_string(v);
}
template <class T>
void AppendValue(std::string& out, const std::optional<T>& v) {
  if (v) {
    AppendValue(out, *v);
  } else {
    out += "<nil>";
  }
}
template <class T>
void AppendValue(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    AppendValue(out, v[i]);
  }
  out += ']';
}
template <class K, class V>
void AppendValue(std::string& out, const std::map<K, V>& m) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    AppendValue(out, k);
    out += ':';
    AppendValue(out, v);
  }
  out += ']';
}

template <class... A>
std::string FormatMsg(std::string_view text, const A&... values) {
  std::string out(text);
  out += '[';
  bool first = true;
  ((out += first ? "" : " ", first = false, AppendValue(out, values)), ...);
  out += ']';
  return out;
}

bool Enabled(Level level);
// Writes one record (if the level passes) with the already formed msg.
void Write(Level level, const std::source_location& loc, const std::string& msg);

template <class... A>
void Debug(Msg m, const A&... v) {
  if (Enabled(Level::Debug)) Write(Level::Debug, m.loc, FormatMsg(m.text, v...));
}
template <class... A>
void Info(Msg m, const A&... v) {
  if (Enabled(Level::Info)) Write(Level::Info, m.loc, FormatMsg(m.text, v...));
}
template <class... A>
void Error(Msg m, const A&... v) {
  if (Enabled(Level::Error)) Write(Level::Error, m.loc, FormatMsg(m.text, v...));
}
// Always written; then raises PanicError, which unwinds the calling task.
// Once the process is stopping, a failure comes from the stop itself: it is
// written as information, not as a panic.
template <class... A>
[[noreturn]] void Panic(Msg m, const A&... v) {
  std::string msg = FormatMsg(m.text, v...);
  if (platform::Stopping()) {
    Write(Level::Info, m.loc, "stopping, " + msg);
  } else {
    Write(Level::Panic, m.loc, msg);
  }
  throw platform::PanicError(msg);
}

// Builds a record exactly as written (without the line feed); for tests.
std::string FormatRecord(Level level, std::string_view file, int line, std::string_view msg,
                         std::int64_t unixTime);

namespace testing {
// Back to the state before Init: standard error, level info.
void Reset();
// To be called after tzset on the thread that formats records next: it keeps
// the text of the last second it wrote.
void ZoneChanged();
}  // namespace testing

}  // namespace agent::log
