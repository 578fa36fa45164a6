// Forwarding of plugin reports to the broker, and the flow store that keeps
// registration reports the broker did not take.
#pragma once

#include <string>

#include "msgq/connection.hpp"
#include "platform/error.hpp"

namespace agent::report {

// "agent.report." + the report kind of msgType.
std::string ReportRoutingKey(int msgType);

// msg (a JSON object) with Sn, Vendor, Organization and Pipe set, written
// compact with sorted keys and numbers as the peers write them.
platform::Result<std::string> ForwardBody(const std::string& msg);

// Publishes a plugin report under the key of its type; registration reports
// go through the flow store.
void report(msgq::Connection& conn, const std::string& msg, int msgType);
// Publishes a plugin error report on "agent.report.error".
void errHandle(msgq::Connection& conn, const std::string& msg, int msgType);

// Publishes every complete line of a plain file, each confirmed by the broker.
platform::Error sendFile2mq(msgq::Connection& conn, const std::string& key,
                            const std::string& filename);
// Appends str and a line feed to an existing file.
platform::Error fileAppendStr(const std::string& outputFile, const std::string& str);
// False only when the file is known not to exist.
bool checkFileIsExist(const std::string& filename);

}  // namespace agent::report
