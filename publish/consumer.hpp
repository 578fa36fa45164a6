// Task intake: the consumer of the box's task queue, the three delivery forms,
// business rows, dispatch to the handler of each task kind, and the result
// reports the handlers publish.
#pragma once

#include <string>

#include "msgq/connection.hpp"
#include "platform/json.hpp"
#include "publish/task_message.hpp"

namespace agent::publish {

// Consumes the task queue on c for the life of the worker and never returns;
// result reports go out on pc.
[[noreturn]] void Consumers(msgq::Connection& c, msgq::Connection& pc);

// Handles deliveries one after another until the stream is closed.
void PublishCommand(msgq::Connection& conn, msgq::DeliveryStream deliveryChan);

// Runs one task through the handler of its kind; acknowledges delivery when
// isNeedAck (a business task after its script, a command before it runs).
void DealSingleBusiness(msgq::Connection& conn, const msgq::Delivery& delivery,
                        const std::string& msgId, const MqMsg& commMsg, bool isNeedAck,
                        bool isNeedMerge);

// Fills RuleMap with the three suitability rules.
void InitRuleMap();

// The suitability check of a task that asks for one (isCheck != 0).
bool isSuitableForMe(const MqMsg& commMsg);

// Writes the tag row of a task as the intake records it: updated when a row
// with a non-empty version exists for (Tag, Sn), inserted otherwise, with the
// task's own type ("plugin" for a system task, with the plugin's file and
// archive). A task with a NUL in a path or argument is not recorded. Errors
// are ignored.
void recordBusinessRow(const MqMsg& m, int status);

// Routing key suffixes of the result reports (after the box's Sn).
using msgq::kBusinessReportKey;
using msgq::kCommandReportKey;
using msgq::kSystemReportKey;

// The keys every task result report carries.
platform::Json TaskReportCommon(const MqMsg& m, const std::string& sn, const std::string& signal,
                                int status);

// Publishes report with the routing key Sn + keySuffix (the outcome is
// ignored) and, when markReported, sets report_status of the task's row to 1.
void PublishTaskReport(msgq::Connection& conn, const MqMsg& m, const platform::Json& report,
                       std::string_view keySuffix, bool markReported = true);

}  // namespace agent::publish
