// Forwarding of plugin reports to the broker, and the flow store that keeps
// registration reports the broker did not take.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// The flow store, one step at a time. storeStep keeps a registration report
// that the broker did not confirm (publishErr says why); flushStep, after one
// went through, re-sends what the store keeps to "agent.report.fixband" and
// drops exactly the lines the broker confirmed. Each finishes or undoes a
// change that a kill left first, so file and checksum always agree.
void storeStep(const std::string& msg, const platform::Error& publishErr);
void flushStep(msgq::Connection& conn);

// What a re-send left: the lines the broker did not confirm, in order, each
// with its line feed; err says why when there are any.
struct SendOutcome {
  platform::Error err;
  std::size_t confirmed = 0;
  std::string unconfirmed;
};
// Publishes every complete line of plain text with confirmations collected
// as a batch.
SendOutcome sendLines2mq(msgq::Connection& conn, const std::string& key, std::string_view plain);
// The same for a plain file: an error unless every line was confirmed.
platform::Error sendFile2mq(msgq::Connection& conn, const std::string& key,
                            const std::string& filename);
// Appends str and a line feed to an existing file.
platform::Error fileAppendStr(const std::string& outputFile, const std::string& str);
// False only when the file is known not to exist.
bool checkFileIsExist(const std::string& filename);

namespace testing {
// Called with the name of each boundary between two changes of the store that
// reach the disk ("written", "committed", "renamed", "removed"; around a
// re-send "sending" and "sent"), so a test can kill the process there. Test-only.
using StorePointHook = void (*)(const char* name);
void SetStorePointHook(StorePointHook hook);
// ForwardBody through a parsed document, as it was before the rewrite that
// builds none; the two must agree on every input.
platform::Result<std::string> ForwardBodyWithDocument(const std::string& msg);
}  // namespace testing

}  // namespace agent::report
