// The worker's own reports: the initial report, the version report and the
// business request built from the plugins' start-up checks.
#pragma once

#include <string>

#include "msgq/connection.hpp"
#include "platform/json.hpp"
#include "version.hpp"

namespace agent::report {

inline constexpr const char* kAgentVersion = kVersion;

platform::Json BuildInitReport();
// Identity members and the running businesses and plugins from the database.
platform::Json BuildVersionReport();

// Publishes the initial report once ("agent.report.init").
void InitReport(msgq::Connection& conn);
// Publishes one version report (Sn + ".agent.runningVersion.report").
void VersionReport(msgq::Connection& conn);

// Records one start-up check result (types 501 to 505); once none is awaited,
// publishes the merged business request, retried every 30 s until it goes out.
void initCheckReportHandle(const std::string& msg, int msgType, msgq::Connection& conn);

// True when at least one business is installed and running.
bool isAlreadyCallPublish();

}  // namespace agent::report
