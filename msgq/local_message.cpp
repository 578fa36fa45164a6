#include "msgq/local_message.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "log/log.hpp"
#include "platform/unix_socket.hpp"

namespace agent::msgq {
namespace {

void printLine(const std::string& text) {
  std::string line = text;
  line += '\n';
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}

platform::Error sendJson(const std::string& path, int msgtype, const std::string& json) {
  if (auto err = MsgSnd(path, msgtype, json)) {
    log::Error("fail to MsgSnd[", msgtype, "] :", json);
    return err;
  }
  log::Debug("success to MsgSnd[", msgtype, "] :", json);
  return {};
}

}  // namespace

std::string EncodeLocalMessage(int msgType, const std::string& msgBody) {
  platform::Json m = platform::Json::object();
  m["MsgBody"] = msgBody;
  m["MsgType"] = msgType;
  return platform::ToJson(m);
}

platform::Error MsgSnd(const std::string& path, int msgtype, const std::string& msgbody) {
  auto fd = platform::UnixConnect(path);
  if (!fd) {
    log::Error(path, " not listened", fd.Err());
    return fd.Err();
  }
  const std::string text = EncodeLocalMessage(msgtype, msgbody);
  printLine(text);
  if (auto err = platform::SendAll(fd->get(), text)) {
    log::Error("write error:", err);
    return err;
  }
  return {};
}

platform::Result<LocalMessage> MsgRcv(int fd) {
  // One JSON value per message: the frame ends at its closing brace, whether
  // the sender has closed by then or not.
  FrameScanner frame;
  auto raw =
      platform::ReadMessage(fd, kMaxLocalMessage, LocalReadDeadline,
                            [&frame](std::string_view bytes) { return frame.Complete(bytes); });
  if (!raw) return raw.Err();
  return DecodeLocalMessage(*raw);
}

bool FrameScanner::Complete(std::string_view bytes) {
  for (; pos_ < bytes.size(); ++pos_) {
    const char c = bytes[pos_];
    if (!started_) {
      if (platform::IsJsonSpace(c)) continue;
      if (c != '{') return true;
      started_ = true;
      depth_ = 1;
      continue;
    }
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString_ = true;
        break;
      case '{':
      case '[':
        ++depth_;
        break;
      case '}':
      case ']':
        if (--depth_ == 0) {
          ++pos_;
          return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

namespace {

// The message exactly as EncodeLocalMessage writes it, which is how nearly
// every sender writes it: {"MsgBody":"...","MsgType":N} with an integer type.
// Anything else (another order, spacing, a fraction, null) is left to the
// parser; the body is read as the parser reads strings, so what this accepts
// decodes exactly as the parser would have decoded it, at a fraction of the
// cost on the report path.
bool decodeCanonical(std::string_view raw, LocalMessage& m) {
  constexpr std::string_view kHead = R"({"MsgBody":)", kMid = R"(,"MsgType":)";
  if (raw.substr(0, kHead.size()) != kHead || raw.size() == kHead.size() ||
      raw[kHead.size()] != '"')
    return false;
  std::size_t i = kHead.size();
  std::string body;
  if (!platform::ReadJsonString(raw, i, body)) return false;
  if (raw.substr(i, kMid.size()) != kMid) return false;
  i += kMid.size();
  const bool negative = i < raw.size() && raw[i] == '-';
  if (negative) ++i;
  const std::size_t digits = i;
  long long type = 0;
  while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9' && i - digits < 11) {
    type = type * 10 + (raw[i] - '0');
    ++i;
  }
  const std::size_t n = i - digits;
  // No digits, a leading zero, or more than an int holds: the parser decides.
  if (n == 0 || n > 10 || (n > 1 && raw[digits] == '0')) return false;
  if (negative) type = -type;
  if (type < std::numeric_limits<int>::min() || type > std::numeric_limits<int>::max())
    return false;
  if (i >= raw.size() || raw[i] != '}') return false;
  for (++i; i < raw.size(); ++i)
    if (!platform::IsJsonSpace(raw[i])) return false;
  m.MsgType = static_cast<int>(type);
  m.MsgBody = std::move(body);
  return true;
}

}  // namespace

LocalMessage DecodeLocalMessage(std::string_view raw) {
  if (LocalMessage m; decodeCanonical(raw, m)) return m;
  return testing::DecodeWithParser(raw);
}

namespace testing {

bool DecodeUsualForm(std::string_view raw, LocalMessage& m) { return decodeCanonical(raw, m); }

LocalMessage DecodeWithParser(std::string_view raw) {
  auto parsed = platform::ParseJson(raw);
  if (!parsed) {
    log::Error(parsed.Err().Text());
    return LocalMessage{};
  }
  const platform::Json& obj = *parsed;
  if (!obj.is_object()) {
    log::Error("json: cannot unmarshal " + std::string(obj.type_name()) + " into local message");
    return LocalMessage{};
  }
  LocalMessage m;
  const platform::Json* body = platform::FindField(obj, "MsgBody");
  const platform::Json* type = platform::FindField(obj, "MsgType");
  // Missing members leave their zero values; a member of another type
  // rejects the message like unparsable text.
  if (body && !body->is_null()) {
    if (!body->is_string()) {
      log::Error("json: cannot unmarshal " + std::string(body->type_name()) +
                 " into local message field MsgBody");
      return LocalMessage{};
    }
    m.MsgBody = body->get<std::string>();
  }
  if (type && !type->is_null()) {
    const double v = type->is_number() ? type->get<double>() : std::nan("");
    if (!std::isfinite(v) || std::trunc(v) < std::numeric_limits<int>::min() ||
        std::trunc(v) > std::numeric_limits<int>::max()) {
      log::Error("json: cannot unmarshal " + std::string(type->type_name()) +
                 " into local message field MsgType");
      return LocalMessage{};
    }
    m.MsgType = static_cast<int>(std::trunc(v));
  }
  return m;
}

}  // namespace testing

platform::Error ReportJson2Msgq(const std::string& path, int msgtype, const platform::Json& msg) {
  const std::string json = platform::ToJson(msg);
  printLine(json);
  return sendJson(path, msgtype, json);
}

platform::Error ReportJson2Msgq(const std::string& path, int msgtype,
                                const platform::OrderedJson& msg) {
  const std::string json = platform::ToJson(msg);
  printLine(json);
  return sendJson(path, msgtype, json);
}

void ReportPluginStatus2Msgq(const std::string& path, int msgtype, const PluginTable& msg) {
  platform::OrderedJson table = platform::OrderedJson::object();
  for (const auto& [name, st] : msg) {
    platform::OrderedJson item = platform::OrderedJson::object();
    item["Status"] = st.Status;
    item["Pid"] = st.Pid;
    table[name] = std::move(item);
  }
  (void)sendJson(path, msgtype, platform::ToJson(table));
}

}  // namespace agent::msgq
