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

platform::OrderedJson toOrdered(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      platform::OrderedJson o = platform::OrderedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = toOrdered(it.value());
      return o;
    }
    case Json::value_t::array: {
      platform::OrderedJson a = platform::OrderedJson::array();
      for (const auto& item : v) a.push_back(toOrdered(item));
      return a;
    }
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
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
  platform::OrderedJson o;
  o["taskId"] = m.TaskId;
  o["sn"] = m.Sn;
  o["signal"] = m.Signal;
  o["tag"] = m.Tag;
  o["dockerParam"] = toOrdered(m.DockerParam);
  o["imageUrl"] = m.ImageUrl;
  o["imageSum"] = m.ImageSum;
  o["imageAddr"] = m.ImageAddr;
  o["scriptUrl"] = m.ScriptUrl;
  o["scriptSum"] = m.ScriptSum;
  o["scriptBinSum"] = m.ScriptBinSum;
  o["scriptAddr"] = m.ScriptAddr;
  o["dockerParamStr"] = m.DockerParamStr;
  o["scriptType"] = m.ScriptType;
  o["version"] = m.Version;
  o["needReport"] = m.NeedReport;
  o["BusinessId"] = m.BusinessId;
  o["versionId"] = m.VersionId;
  o["fanout"] = m.Fanout;
  o["isCheck"] = m.IsCheck;
  o["checkContent"] = m.CheckContent;
  return platform::ToJson(o);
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
