// What agentctl tells the fleet console about a task it sent: published on
// the task exchange, so the console needs no other channel and the tool no
// second connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace agent::msgq {

inline constexpr std::string_view kSentTaskKey = "agentctl.task.sent";

struct SentTask {
  std::string taskId;
  std::string kind;  // exec, send, update
  std::string task;  // the task message as sent (JSON)
  std::vector<std::string> sns;
  std::string group;
  std::vector<std::string> expected;  // who should answer; empty for a group counted by number
  std::int64_t expectCount = -1;
  std::vector<std::string> notSent;
  std::int64_t sentAt = 0;  // seconds since 1970
};

std::string EncodeSentTask(const SentTask& t);
platform::Result<SentTask> DecodeSentTask(std::string_view body);

}  // namespace agent::msgq
