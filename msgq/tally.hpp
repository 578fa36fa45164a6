// The answers to one task: who was expected, who answered how, who was never
// sent the task; printed as they come, then as a table or a JSON summary.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace agent::msgq {

struct Answer {
  std::string sn;
  std::string taskId;
  int status = 0;  // 1 success, 2 failure
  std::int64_t exitCode = 0;
  std::string output;
  double seconds = 0;
};

// What a report did to the tally.
enum class Taken { Counted, Duplicate, OtherTask, NotExpected, Malformed };

class Tally {
 public:
  // expected: the serials that should answer; when empty, expectCount says
  // how many (a group task), any serial counts.
  Tally(std::string taskId, std::vector<std::string> expected, std::int64_t expectCount);

  // Decodes one result report (command, system or update report). The
  // serial is the routing key's first word: a group task's reports carry no
  // serial of their own.
  Taken Take(const std::string& routingKey, const std::string& body, double seconds, Answer& out,
             std::string& note);
  // A box that answers anyway was sent the task after all. Only an expected
  // serial can be marked.
  void NotSent(const std::string& sn) {
    if (expectedSet_.contains(sn) && !answers_.contains(sn)) notSent_.insert(sn);
  }

  // Seconds of a counted answer taken from when its box was sent the task.
  void Retime(const std::string& sn, double seconds) {
    if (auto it = answers_.find(sn); it != answers_.end()) it->second.seconds = seconds;
  }

  bool Complete() const;
  std::int64_t Expected() const;
  std::int64_t Answered() const { return static_cast<std::int64_t>(answers_.size()); }
  std::int64_t Ok() const;
  std::int64_t Failed() const;
  std::int64_t NoAnswer() const;
  std::int64_t NotSentCount() const { return static_cast<std::int64_t>(notSent_.size()); }
  // 0 all answered with success, 1 some failed, 3 none failed but some did
  // not answer or were never sent the task.
  int ExitStatus() const;

  // One result line: JSON object, or a human line.
  static std::string JsonLine(const Answer& a);
  static std::string TextLine(const Answer& a);
  std::string SummaryJson() const;
  // serial, status, exit code, seconds, first line of output; every expected
  // box, answered or not.
  std::string Table() const;
  // Serials expected but neither answered nor marked not sent.
  std::vector<std::string> Silent() const;

  const std::string& TaskId() const { return taskId_; }

 private:
  std::string taskId_;
  std::vector<std::string> expected_;
  std::set<std::string> expectedSet_;
  std::int64_t expectCount_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> order_;  // answer order, for the table of a group
  std::set<std::string> notSent_;
  std::int64_t ok_ = 0;
};

// Text from a box made safe for a terminal: control characters and invalid
// UTF-8 shown escaped, so output cannot move the cursor or rewrite a line.
std::string PrintableText(const std::string& s);

}  // namespace agent::msgq
