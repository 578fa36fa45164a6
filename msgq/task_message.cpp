#include "msgq/task_message.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/text.hpp"

namespace agent::msgq {

using platform::Error;
using platform::Json;

namespace {

template <class I>
Error decodeSmall(const Json& object, std::string_view name, I& out) {
  const Json* v = platform::FindField(object, name);
  if (v == nullptr) return {};
  int wide = 0;
  if (auto e = platform::DecodeValue(*v, wide))
    return e.WithContext("json: field " + std::string(name));
  if (wide < std::numeric_limits<I>::min() || wide > std::numeric_limits<I>::max()) {
    return Error::Make("json: field " + std::string(name) + ": number " + std::to_string(wide) +
                       " overflows int" + std::to_string(sizeof(I) * 8));
  }
  out = static_cast<I>(wide);
  return {};
}

constexpr const char* kMasked = "******";

// Hides pppoe_info members at any depth; true when one was found.
bool maskAccount(Json& v) {
  bool found = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (platform::EqualFold(it.key(), "pppoe_info")) {
        if (!it->is_null()) {
          *it = kMasked;
          found = true;
        }
      } else {
        found = maskAccount(*it) || found;
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) found = maskAccount(item) || found;
  }
  return found;
}

// Masks the parameter text of every task message inside a body.
bool maskParams(Json& v) {
  bool found = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->is_string() && platform::EqualFold(it.key(), "dockerParamStr")) {
        std::string masked = MaskPPPoeInfo(it->get<std::string>());
        if (masked != it->get_ref<const std::string&>()) {
          *it = std::move(masked);
          found = true;
        }
      } else if (platform::EqualFold(it.key(), "pppoe_info") && !it->is_null()) {
        *it = kMasked;
        found = true;
      } else {
        found = maskParams(*it) || found;
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) found = maskParams(item) || found;
  }
  return found;
}

// Only a text that may name the member is parsed for it: its name in any
// case, or escapes that could spell it. Every task's parameter goes through
// the log, so most are spared a parse and a copy.
bool mayNameAccount(std::string_view text) {
  if (text.find("\\u") != std::string_view::npos) return true;
  constexpr std::string_view kName = "pppoe_info";
  return std::search(text.begin(), text.end(), kName.begin(), kName.end(),
                     [](char a, char b) { return platform::LowerAscii(a) == b; }) != text.end();
}

}  // namespace

std::string MaskPPPoeInfo(const std::string& dockerParamStr) {
  if (!mayNameAccount(dockerParamStr)) return dockerParamStr;
  auto parsed = platform::ParseJson(dockerParamStr);
  if (!parsed || !maskAccount(*parsed)) return dockerParamStr;
  platform::NumbersToDouble(*parsed);
  return platform::ToJson(*parsed);
}

std::string EncodeMqMsgForLog(const MqMsg& m) {
  if (!mayNameAccount(m.DockerParamStr)) return EncodeMqMsg(m);
  MqMsg masked = m;
  masked.DockerParamStr = MaskPPPoeInfo(m.DockerParamStr);
  return EncodeMqMsg(masked);
}

std::string MaskTaskBody(std::string_view body) {
  auto parsed = platform::ParseJson(body);
  // Bodies that do not parse are not logged whole: they could still hold the
  // account data.
  if (!parsed) return "(a body of " + std::to_string(body.size()) + " bytes that is not JSON)";
  if (!maskParams(*parsed)) return std::string(body);
  return platform::ToJson(*parsed);
}

Error DecodeMqMsg(const Json& v, MqMsg& out) {
  MqMsg m;
  platform::RecordReader r(v);
  r.Field("taskId", m.TaskId)
      .Field("sn", m.Sn)
      .Field("signal", m.Signal)
      .Field("tag", m.Tag)
      .Field("dockerParam", m.DockerParam)
      .Field("imageUrl", m.ImageUrl)
      .Field("imageSum", m.ImageSum)
      .Field("imageAddr", m.ImageAddr)
      .Field("scriptUrl", m.ScriptUrl)
      .Field("scriptSum", m.ScriptSum)
      .Field("scriptBinSum", m.ScriptBinSum)
      .Field("scriptAddr", m.ScriptAddr)
      .Field("dockerParamStr", m.DockerParamStr)
      .Field("scriptType", m.ScriptType)
      .Field("version", m.Version)
      .Field("BusinessId", m.BusinessId)
      .Field("versionId", m.VersionId)
      .Field("fanout", m.Fanout)
      .Field("isCheck", m.IsCheck)
      .Field("checkContent", m.CheckContent);
  if (auto e = r.Done()) return e;
  if (!m.DockerParam.is_null() && !m.DockerParam.is_object()) {
    return Error::Make("json: field dockerParam: cannot unmarshal " +
                       std::string(m.DockerParam.type_name()) + " into object");
  }
  if (v.is_object()) {
    if (auto e = decodeSmall(v, "needReport", m.NeedReport)) return e;
  }
  platform::NumbersToDouble(m.DockerParam);
  out = std::move(m);
  return {};
}

platform::Result<MqMsg> ParseMqMsg(std::string_view body) {
  auto v = platform::ParseJson(body);
  if (!v) return v.Err();
  MqMsg m;
  if (auto e = DecodeMqMsg(*v, m)) return e;
  return m;
}

platform::Result<std::vector<MqMsg>> ParseMqMsgArray(std::string_view body) {
  auto v = platform::ParseJson(body);
  if (!v) return v.Err();
  std::vector<MqMsg> out;
  if (v->is_null()) return out;
  if (!v->is_array()) {
    return Error::Make("json: cannot unmarshal " + std::string(v->type_name()) + " into array");
  }
  out.reserve(v->size());
  for (const auto& item : *v) {
    MqMsg m;
    if (auto e = DecodeMqMsg(item, m)) return e;
    out.push_back(std::move(m));
  }
  return out;
}

std::string EncodeMqMsg(const MqMsg& m) {
  // Written straight out rather than through an ordered value: the same
  // bytes without building and copying a tree for every task logged.
  std::string out;
  out.reserve(320 + m.TaskId.size() + m.Sn.size() + m.Tag.size() + m.ImageUrl.size() +
              m.ScriptUrl.size() + m.ScriptAddr.size() + m.DockerParamStr.size() +
              m.CheckContent.size());
  bool first = true;
  auto key = [&](std::string_view name) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += name;
    out += "\":";
  };
  auto text = [&](std::string_view name, const std::string& v) {
    key(name);
    platform::AppendJsonString(out, v);
  };
  auto number = [&](std::string_view name, std::int64_t v) {
    key(name);
    out += std::to_string(v);
  };
  text("taskId", m.TaskId);
  text("sn", m.Sn);
  text("signal", m.Signal);
  text("tag", m.Tag);
  key("dockerParam");
  out += platform::ToJson(m.DockerParam);
  text("imageUrl", m.ImageUrl);
  text("imageSum", m.ImageSum);
  text("imageAddr", m.ImageAddr);
  text("scriptUrl", m.ScriptUrl);
  text("scriptSum", m.ScriptSum);
  text("scriptBinSum", m.ScriptBinSum);
  text("scriptAddr", m.ScriptAddr);
  text("dockerParamStr", m.DockerParamStr);
  text("scriptType", m.ScriptType);
  text("version", m.Version);
  number("needReport", m.NeedReport);
  number("BusinessId", m.BusinessId);
  number("versionId", m.VersionId);
  text("fanout", m.Fanout);
  number("isCheck", m.IsCheck);
  text("checkContent", m.CheckContent);
  out += '}';
  return out;
}

std::string NulField(const MqMsg& m, bool withParam) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"tag", &m.Tag},
      {"imageAddr", &m.ImageAddr},
      {"scriptAddr", &m.ScriptAddr},
      {"dockerParamStr", withParam ? &m.DockerParamStr : nullptr},
  };
  for (const auto& [key, value] : fields) {
    if (value != nullptr && value->find('\0') != std::string::npos) return key;
  }
  return "";
}

}  // namespace agent::msgq
