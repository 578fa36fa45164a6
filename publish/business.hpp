// Business tasks: record the task, stop the running script, fetch it when the
// copy on disk is missing or stale, adjust the instance count, run it, and in
// an ending step that runs exactly once record and report the outcome.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "msgq/connection.hpp"
#include "publish/task_message.hpp"

namespace agent::publish {

// Runs one business task to its end; never fails towards the caller.
void businessHandler(msgq::Connection& conn, MqMsg businessMsg, bool isNeedMerge);

// The ending step. exitCode is the raw wait status; failed tells whether the
// handler ended by a failure.
void endingPublishBusiness(msgq::Connection& conn, const MqMsg& businessMsg, std::uint32_t exitCode,
                           const std::string& signal, const std::string& recordParam,
                           bool isNeedMerge, bool failed);

struct MergeResult {
  std::string signal;  // signal recorded for the business
  std::string merge;   // argument the script runs with
  std::string record;  // parameter recorded for the business
};
// The instance-count merge against the count recorded for the business.
MergeResult mergeAndRecordDockerParamStr(const MqMsg& businessMsg);

// Sends SIGTERM to every running copy of the script at path: processes that
// have path as a whole argument of their command line, or as their
// executable. Never this process or its parent. Returns how many.
int StopRunningCopies(const std::string& path);

// The instance count recorded for an active business with this tag.
std::pair<bool, std::string> isSqlRecord(const std::string& tag);

}  // namespace agent::publish
