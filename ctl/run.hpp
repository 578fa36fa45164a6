// Sending a task and collecting its answers. Each run reads its own results
// queue, as its only consumer, so a reused task id or a second reader never
// mixes answers; a small record of the run, kept under the task id, tells
// `wait` which queue holds the answers and who should give them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgq/client.hpp"
#include "msgq/task_message.hpp"

namespace agent::ctl {

class ArchiveServer;

// Exit statuses beyond the tally's 0, 1 and 3.
inline constexpr int kExitUsage = 2;

// How long a results queue nobody reads stays on the broker after the
// task's lifetime: late answers wait there for `wait`.
inline constexpr std::int64_t kResultsKeepMs = 3600LL * 1000;

// The queue holding the record of the latest run of a task.
std::string RecordQueue(const std::string& taskId);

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
  // A box that has not taken the task from its queue by then never runs it.
  int lifetimeSeconds = 60;
  bool json = false;
  bool async = false;
  bool dryRun = false;
  std::int64_t batch = 0;           // 0: every box at once
  std::int64_t maxFailures = -1;    // -1: no threshold
  int boxTimeoutSeconds = 0;        // rollout: a silent box frees its window after this (0: never)
  ArchiveServer* server = nullptr;  // serving the archive the boxes fetch, if any
};

// Ctrl-C and SIGTERM end the wait early: the summary so far is printed.
void CatchInterrupts();

// Sends task to the targets (a window of `batch` boxes at a time when set)
// and waits for the answers; returns the exit status.
int RunTask(const RunOptions& o, const msgq::MqMsg& task);
// Collects the answers of a task sent before (by this or an earlier process).
int WaitTask(const RunOptions& o, const std::string& taskId);
// Lists the boxes heard from within listenSeconds; saveFile gets their serials.
int Fleet(const msgq::DialSettings& broker, int listenSeconds, bool json,
          const std::string& saveFile);

}  // namespace agent::ctl
