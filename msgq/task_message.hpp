// The task message the central service sends, its three delivery forms, and
// the routing keys of the task queue and of the reports answering it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace agent::msgq {

// A box's task queue is its Sn followed by this; tasks reach it through the
// topic exchange "agent" with the queue's name as routing key.
inline constexpr std::string_view kTaskQueueSuffix = ".agent.publish.system";
inline constexpr std::string_view kTaskExchange = "agent";
// Every box's queue is bound to it: a task for the whole fleet.
inline constexpr std::string_view kGlobalExchange = "global.config.exchange";

// Routing keys of the result reports: the box's Sn followed by these.
inline constexpr std::string_view kBusinessReportKey = ".agent.publish.business.report";
inline constexpr std::string_view kCommandReportKey = ".agent.publish.command.report";
inline constexpr std::string_view kSystemReportKey = ".agent.publish.system.report";

// Reports a box sends of itself.
inline constexpr std::string_view kAgentUpdateReportKey = "agent.report.agentUpdate";
inline constexpr std::string_view kInitReportKey = "agent.report.init";
inline constexpr std::string_view kVersionReportKey = ".agent.runningVersion.report";  // after Sn
inline constexpr std::string_view kHeartKey = "agent.heart";
inline constexpr std::string_view kHeartExchange = "agent.heart.exchange";

// One task. Fields in the order they are written.
struct MqMsg {
  std::string TaskId;
  std::string Sn;
  std::string Signal;
  std::string Tag;             // empty marks the staged form
  platform::Json DockerParam;  // an object or null; kept, not used
  std::string ImageUrl;
  std::string ImageSum;
  std::string ImageAddr;
  std::string ScriptUrl;
  std::string ScriptSum;
  std::string ScriptBinSum;
  std::string ScriptAddr;
  std::string DockerParamStr;
  std::string ScriptType;
  std::string Version;
  std::int8_t NeedReport = 0;
  std::int32_t BusinessId = 0;
  std::int32_t VersionId = 0;
  std::string Fanout;
  std::int32_t IsCheck = 0;
  std::string CheckContent;
};

// Decodes one task message from a parsed value: exact keys first, then
// regardless of case; a wrong type or an out-of-range number fails the whole
// decode; null leaves the field empty.
platform::Error DecodeMqMsg(const platform::Json& v, MqMsg& out);
platform::Result<MqMsg> ParseMqMsg(std::string_view body);
platform::Result<std::vector<MqMsg>> ParseMqMsgArray(std::string_view body);

// Compact JSON in field order; the business id under "BusinessId".
std::string EncodeMqMsg(const MqMsg& m);

// The first of the fields that become paths or process arguments (tag,
// imageAddr, scriptAddr and, when withParam, dockerParamStr) that holds a NUL
// character, by its JSON key; empty when none does. The process layer would
// cut such a value at the NUL and run something other than what was sent.
std::string NulField(const MqMsg& m, bool withParam = true);

// The dial-up account data ("pppoe_info" of a parameter) is a secret: these
// give the texts that log lines and reports may carry.
//
// The parameter with every pppoe_info member hidden, or unchanged when it has
// none (or is not JSON).
std::string MaskPPPoeInfo(const std::string& dockerParamStr);
// EncodeMqMsg with the parameter masked.
std::string EncodeMqMsgForLog(const MqMsg& m);
// A delivery body (any form) with the parameter of every task masked; the
// body itself when nothing had to be hidden.
std::string MaskTaskBody(std::string_view body);

}  // namespace agent::msgq
