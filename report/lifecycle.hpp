// What the daemon's status record (type 240) tells the service: a first start,
// a restart, a restart from the backup executable, or a self-update outcome.
#pragma once

#include <cstdint>
#include <string>

#include "msgq/connection.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace agent::report {

// Seconds since boot from the uptime file; 0 when it cannot be read.
double getOsRunTime();

// The lifecycle report for Flag 0, 3 or 4; TimeStamp (now) only for 3 and 4.
platform::Json BuildLifecycleReport(int flag, std::int64_t now);
// The update report for a self-update record; status 1 succeeded, 2 rolled
// back. Fails when taskId, tag, signal or version is missing or not text.
platform::Result<platform::Json> BuildUpdateReport(const platform::Json& record, int status);

// Handles one type-240 body from the daemon; each report is published on a
// task of its own.
void agentHandle(msgq::Connection& conn, const std::string& msg, int msgType);

}  // namespace agent::report
