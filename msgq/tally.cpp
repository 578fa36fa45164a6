#include "msgq/tally.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "msgq/task_message.hpp"
#include "platform/json.hpp"

namespace agent::msgq {

using platform::Json;

namespace {

// Length of the UTF-8 sequence starting at s[i], 0 when it is not a valid one.
std::size_t utf8Length(const std::string& s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || (n == 2 && c < 0xc2) || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

// The first line, at most 60 characters (not bytes), made printable.
std::string firstLine(const std::string& s) {
  const std::string line = PrintableText(s.substr(0, s.find('\n')));
  std::size_t chars = 0, i = 0, cut = 0;
  while (i < line.size()) {
    if (chars == 57) cut = i;
    const std::size_t n = std::max<std::size_t>(1, utf8Length(line, i));
    i += n;
    ++chars;
  }
  return chars > 60 ? line.substr(0, cut) + "..." : line;
}

const char* statusWord(int status) { return status == 1 ? "ok" : "failed"; }

}  // namespace

std::string PrintableText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = utf8Length(s, i);
    if (c == '\t' || (n == 1 && c >= 0x20 && c != 0x7f)) {
      out += s[i];
    } else if (n > 1 && !(c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0)) {
      out.append(s, i, n);  // C1 controls (U+0080..U+009F) are escaped too
    } else {
      out += c == '\r'   ? std::string("\\r")
             : c == '\n' ? std::string("\\n")
                         : fmt::format("\\x{:02x}", c);
      i += 1;
      continue;
    }
    i += std::max<std::size_t>(1, n);
  }
  return out;
}

Tally::Tally(std::string taskId, std::vector<std::string> expected, std::int64_t expectCount)
    : taskId_(std::move(taskId)),
      expected_(std::move(expected)),
      expectedSet_(expected_.begin(), expected_.end()),
      expectCount_(expectCount) {}

Taken Tally::Take(const std::string& routingKey, const std::string& body, double seconds,
                  Answer& out, std::string& note) {
  auto parsed = platform::ParseJson(body);
  if (!parsed || !parsed->is_object()) {
    note = "ignored a report that is not a JSON object";
    return Taken::Malformed;
  }
  const Json& o = *parsed;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto taskId = text("taskId");
  if (!taskId || *taskId != taskId_) return Taken::OtherTask;
  // A box's result reports go out under its serial; the body's "sn" is the
  // task's, empty for a group task. Other reports (an agent update) carry
  // the serial in the body only.
  std::string keySn;
  for (const std::string_view suffix : {kCommandReportKey, kBusinessReportKey, kSystemReportKey}) {
    if (routingKey.size() > suffix.size() && routingKey.ends_with(suffix)) {
      keySn = routingKey.substr(0, routingKey.size() - suffix.size());
    }
  }
  const std::string sn = text("sn").value_or("");
  auto st = o.find("status");
  if ((keySn.empty() && sn.empty()) || st == o.end() || !st->is_number()) {
    note = "ignored a report for this task without serial or status";
    return Taken::Malformed;
  }
  if (!keySn.empty() && !sn.empty() && sn != keySn) {
    note = "ignored a report from " + PrintableText(keySn) + " naming another box (" +
           PrintableText(sn) + ")";
    return Taken::Malformed;
  }
  Answer a;
  a.sn = keySn.empty() ? sn : keySn;
  a.taskId = *taskId;
  a.status = st->get<double>() == 1 ? 1 : 2;
  if (auto ec = o.find("exitCode"); ec != o.end() && ec->is_number()) {
    a.exitCode = static_cast<std::int64_t>(ec->get<double>());
  } else {
    a.exitCode = a.status == 1 ? 0 : 2;
  }
  if (auto r = text("result")) a.output = *r;
  a.seconds = seconds;
  if (!expected_.empty() && !expectedSet_.contains(a.sn)) {
    note = PrintableText(a.sn) + " answered but was not expected";
    return Taken::NotExpected;
  }
  if (answers_.contains(a.sn)) {
    note = fmt::format("{} answered again ({}): counted once", PrintableText(a.sn),
                       statusWord(a.status));
    return Taken::Duplicate;
  }
  notSent_.erase(a.sn);
  if (a.status == 1) ++ok_;
  answers_[a.sn] = a;
  order_.push_back(a.sn);
  out = std::move(a);
  return Taken::Counted;
}

std::int64_t Tally::Expected() const {
  return expected_.empty() ? expectCount_ : static_cast<std::int64_t>(expected_.size());
}

// Counted, not searched: a tool following 10,000 boxes asks after every report.
bool Tally::Complete() const {
  if (!expected_.empty()) return NoAnswer() == 0;
  return expectCount_ >= 0 && Answered() >= expectCount_;
}

std::int64_t Tally::Ok() const { return ok_; }

std::int64_t Tally::Failed() const { return Answered() - Ok(); }

// Answers and "not sent" marks are of expected serials only, never both for one.
std::int64_t Tally::NoAnswer() const {
  if (!expected_.empty()) {
    return static_cast<std::int64_t>(expected_.size()) - Answered() - NotSentCount();
  }
  return std::max<std::int64_t>(0, expectCount_ - Answered());
}

int Tally::ExitStatus() const {
  if (Failed() > 0) return 1;
  if (NoAnswer() > 0 || NotSentCount() > 0) return 3;
  return 0;
}

std::vector<std::string> Tally::Silent() const {
  std::vector<std::string> out;
  for (const std::string& sn : expected_) {
    if (!answers_.contains(sn) && !notSent_.contains(sn)) out.push_back(sn);
  }
  return out;
}

std::string Tally::JsonLine(const Answer& a) {
  platform::OrderedJson o = platform::OrderedJson::object();
  o["sn"] = a.sn;
  o["taskId"] = a.taskId;
  o["status"] = a.status;
  o["exitCode"] = a.exitCode;
  o["output"] = a.output;
  o["seconds"] = std::round(a.seconds * 1000) / 1000;
  return platform::ToJson(o);
}

std::string Tally::TextLine(const Answer& a) {
  return fmt::format("{}  {}  exit {}  {:.2f}s  {}", PrintableText(a.sn), statusWord(a.status),
                     a.exitCode, a.seconds, firstLine(a.output));
}

std::string Tally::SummaryJson() const {
  platform::OrderedJson s = platform::OrderedJson::object();
  s["expected"] = Expected();
  s["ok"] = Ok();
  s["failed"] = Failed();
  s["noAnswer"] = NoAnswer();
  s["notSent"] = NotSentCount();
  platform::OrderedJson o = platform::OrderedJson::object();
  o["summary"] = s;
  return platform::ToJson(o);
}

std::string Tally::Table() const {
  std::vector<std::string> rows = expected_;
  for (const std::string& sn : order_) {
    if (!expectedSet_.contains(sn)) rows.push_back(sn);
  }
  std::size_t w = 6;
  for (const std::string& sn : rows) w = std::max(w, PrintableText(sn).size());
  std::string out = fmt::format("{:<{}}  {:<9}  {:>4}  {:>7}  {}\n", "SERIAL", w, "STATUS", "EXIT",
                                "SECONDS", "OUTPUT");
  for (const std::string& sn : rows) {
    auto it = answers_.find(sn);
    if (it != answers_.end()) {
      const Answer& a = it->second;
      out += fmt::format("{:<{}}  {:<9}  {:>4}  {:>7.2f}  {}\n", PrintableText(sn), w,
                         statusWord(a.status), a.exitCode, a.seconds, firstLine(a.output));
    } else {
      out += fmt::format("{:<{}}  {:<9}  {:>4}  {:>7}  \n", PrintableText(sn), w,
                         notSent_.contains(sn) ? "not sent" : "no answer", "-", "-");
    }
  }
  if (expected_.empty() && NoAnswer() > 0) {
    out += fmt::format("({} of the {} expected boxes did not answer)\n", NoAnswer(), Expected());
  }
  out += fmt::format("{} expected, {} ok, {} failed, {} no answer, {} not sent\n", Expected(), Ok(),
                     Failed(), NoAnswer(), NotSentCount());
  return out;
}

}  // namespace agent::msgq
