// Sending a task and collecting its answers through a results queue named
// after the task, which outlives the tool: `wait` can read it later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgq/client.hpp"
#include "msgq/task_message.hpp"

namespace agent::ctl {

// Exit statuses beyond the tally's 0, 1 and 3.
inline constexpr int kExitUsage = 2;

// How long an unused results queue stays on the broker.
inline constexpr std::int64_t kResultsQueueExpiresMs = 24LL * 3600 * 1000;

std::string ResultsQueue(const std::string& taskId);

struct Targets {
  std::vector<std::string> sns;  // boxes addressed one by one
  std::string group;             // or a group exchange
  std::vector<std::string> expectSns;
  std::int64_t expectCount = -1;  // for a group: how many should answer
};

struct RunOptions {
  msgq::DialSettings broker;
  Targets targets;
  int timeoutSeconds = 60;
  bool json = false;
  bool async = false;
  bool dryRun = false;
  std::int64_t batch = 0;         // 0: every box at once
  std::int64_t maxFailures = -1;  // -1: no threshold
};

// Sends task to the targets (a window of `batch` boxes at a time when set)
// and waits for the answers; returns the exit status.
int RunTask(const RunOptions& o, const msgq::MqMsg& task);
// Collects the answers of a task sent before (by this or an earlier process).
int WaitTask(const RunOptions& o, const std::string& taskId);
// Lists the boxes heard from within listenSeconds; saveFile gets their serials.
int Fleet(const msgq::DialSettings& broker, int listenSeconds, bool json,
          const std::string& saveFile);

}  // namespace agent::ctl
