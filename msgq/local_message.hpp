// Local messages between the processes of the box: one JSON object
// {"MsgBody":text,"MsgType":number} per unix stream connection: the sender
// writes it and closes, the receiver reads to the end (or the size limit, or
// the deadline).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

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

// Decodes the bytes of one message: one JSON object and nothing after it but
// whitespace. What does not decode is logged and comes back empty.
LocalMessage DecodeLocalMessage(std::string_view raw);

namespace testing {
// The general decoder alone, without the fast path for the exact form
// EncodeLocalMessage writes; the two must agree on every input.
LocalMessage DecodeWithParser(std::string_view raw);
// The fast path alone: false for anything it leaves to the parser.
bool DecodeUsualForm(std::string_view raw, LocalMessage& m);
}  // namespace testing

// Follows the bytes of one message as they arrive and tells when they hold
// the whole frame, so a receiver need not wait for the sender to close: the
// frame is complete at the brace that closes the object. Bytes that cannot
// begin an object complete it at once, since nothing more can make them a
// message. Scanning resumes where it stopped: each byte is looked at once.
class FrameScanner {
 public:
  // bytes: everything received so far (a prefix of it was scanned before).
  bool Complete(std::string_view bytes);

 private:
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool started_ = false;
  bool inString_ = false;
  bool escaped_ = false;
};

// Writes msg as JSON and sends it as the body.
platform::Error ReportJson2Msgq(const std::string& path, int msgtype, const platform::Json& msg);
platform::Error ReportJson2Msgq(const std::string& path, int msgtype,
                                const platform::OrderedJson& msg);

// Sends the plugin table: {"name":{"Status":s,"Pid":p},...}.
void ReportPluginStatus2Msgq(const std::string& path, int msgtype, const PluginTable& msg);

}  // namespace agent::msgq
