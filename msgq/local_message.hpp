// Local messages between the processes of the box: one JSON object
// {"MsgBody":text,"MsgType":number} per unix stream connection: the sender
// writes it and closes, the receiver reads to the end (or the size limit, or
// the deadline).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "msgq/plugin_status.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace agent::msgq {

// The worker's report socket and the daemon's socket (tests point them elsewhere).
inline std::string AgentSocketPath = "/tmp/agent.sock";
inline std::string DaemonSocketPath = "/tmp/agentDeamon.sock";

// A message must fit in this many bytes; more is cut and fails to parse.
inline constexpr std::size_t kMaxLocalMessage = 81920;
// A peer that connects and then stays silent is dropped after this long, so
// it cannot hold a receive loop.
inline std::chrono::milliseconds LocalReadDeadline{3000};

struct LocalMessage {
  int MsgType = 0;
  std::string MsgBody;
};

// The exact text sent for one message.
std::string EncodeLocalMessage(int msgType, const std::string& msgBody);

platform::Error MsgSnd(const std::string& path, int msgtype, const std::string& msgbody);

// Reads one message from an accepted connection. A read error is returned; a
// message that does not parse is logged and comes back empty without an error.
platform::Result<LocalMessage> MsgRcv(int fd);

// Writes msg as JSON and sends it as the body.
platform::Error ReportJson2Msgq(const std::string& path, int msgtype, const platform::Json& msg);
platform::Error ReportJson2Msgq(const std::string& path, int msgtype,
                                const platform::OrderedJson& msg);

// Sends the plugin table: {"name":{"Status":s,"Pid":p},...}.
void ReportPluginStatus2Msgq(const std::string& path, int msgtype, const PluginTable& msg);

}  // namespace agent::msgq
