#include "config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "config/cipher.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace agent::config {
namespace {

Value gRoot{ValueType::Map, {}, 0, {}, {}};

void defaultFatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::exit(1);
}
FatalHandler gFatal = defaultFatal;

bool parseInt(std::string s, std::int64_t& out) {
  std::erase(s, '_');
  if (s.empty()) return false;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') neg = s[i++] == '-';
  if (i >= s.size()) return false;
  int base = 10;
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16, i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8, i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2, i += 2;
  } else if (s.size() - i > 1 && s[i] == '0') {
    base = 8, i += 1;
  }
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    int d;
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    if (v > (~0ULL - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (v > limit) return false;
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

bool isFloat(const std::string& s) {
  static const char* specials[] = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF",
                                   "-.inf", "-.Inf", "-.INF", ".nan",  ".NaN",  ".NAN"};
  for (const char* sp : specials) {
    if (s == sp) return true;
  }
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t ed = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++ed;
    if (ed == 0) return false;
  }
  return i == s.size();
}

Value resolveScalar(const YAML::Node& n) {
  Value v;
  v.scalar = n.Scalar();
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    v.type = ValueType::Text;
    return v;
  }
  const std::string& s = v.scalar;
  if (tag == "?" || tag.empty()) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
      v.type = ValueType::Null;
    } else if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
               s == "FALSE") {
      v.type = ValueType::Bool;
    } else if (parseInt(s, v.integer)) {
      v.type = ValueType::Int;
    } else if (isFloat(s)) {
      v.type = ValueType::Float;
    } else {
      v.type = ValueType::Text;
    }
    return v;
  }
  if (tag == "tag:yaml.org,2002:int" && parseInt(s, v.integer)) {
    v.type = ValueType::Int;
  } else {
    v.type = ValueType::Text;
  }
  return v;
}

// Aliases share nodes in the parsed tree but are copied here: a few lines of
// nested aliases would expand without end. Configuration files hold dozens of
// values, so a generous bound costs nothing.
constexpr std::size_t kMaxYamlValues = 100000;

struct TooManyValues {};

// An alias inside its own anchor makes the parsed tree a cycle: the depth
// bound ends the walk long before the stack does.
constexpr int kMaxYamlDepth = 512;

struct TooDeep {};

Value convert(const YAML::Node& n, std::size_t& budget, int depth = 0) {
  if (budget == 0) throw TooManyValues{};
  if (depth > kMaxYamlDepth) throw TooDeep{};
  --budget;
  Value v;
  switch (n.Type()) {
    case YAML::NodeType::Map:
      v.type = ValueType::Map;
      for (const auto& kv : n) {
        const std::string key =
            platform::ToLowerAscii(kv.first.IsScalar() ? kv.first.Scalar() : std::string());
        Value item = convert(kv.second, budget, depth + 1);
        // "key:" with no value reads as null; for every key that means absent,
        // so optional keys read as missing and merging fills them in.
        if (item.type == ValueType::Null) continue;
        v.map[key] = std::move(item);
      }
      break;
    case YAML::NodeType::Sequence:
      v.type = ValueType::Seq;
      for (const auto& item : n) v.seq.push_back(convert(item, budget, depth + 1));
      break;
    case YAML::NodeType::Scalar:
      v = resolveScalar(n);
      break;
    default:
      v.type = ValueType::Null;
  }
  return v;
}

std::string decryptedOrEmpty(const std::string& path) {
  auto raw = platform::ReadFile(path);
  if (!raw) return {};
  return DecryptBytes(*raw);
}

const char* typeName(ValueType t) {
  switch (t) {
    case ValueType::Null:
      return "null";
    case ValueType::Bool:
      return "bool";
    case ValueType::Int:
      return "integer";
    case ValueType::Float:
      return "float";
    case ValueType::Text:
      return "text";
    case ValueType::Map:
      return "mapping";
    case ValueType::Seq:
      return "sequence";
  }
  return "?";
}

[[noreturn]] void keyFatal(std::string_view key, const Value* v, const char* want) {
  std::string msg = "config key ";
  msg += key;
  if (v == nullptr) {
    msg += " is missing";
  } else {
    msg += " is ";
    msg += typeName(v->type);
  }
  msg += ", ";
  msg += want;
  msg += " required";
  Fatal(msg);
}

}  // namespace

platform::Result<Value> ParseYaml(std::string_view text) {
  try {
    // yaml-cpp accepts raw control bytes as text; a YAML reader must not.
    for (unsigned char c : text) {
      if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') {
        return platform::Error::Make("yaml: control characters are not allowed");
      }
    }
    const YAML::Node doc = YAML::Load(std::string(text));
    std::size_t budget = kMaxYamlValues;
    Value v = convert(doc, budget);
    if (v.type == ValueType::Null) return Value{ValueType::Map, {}, 0, {}, {}};
    if (v.type != ValueType::Map) {
      return platform::Error::Make(std::string("yaml: cannot load a ") + typeName(v.type) +
                                   " as the configuration mapping");
    }
    return v;
  } catch (const TooDeep&) {
    return platform::Error::Make("yaml: nesting deeper than " + std::to_string(kMaxYamlDepth) +
                                 " levels (aliases expanded)");
  } catch (const TooManyValues&) {
    return platform::Error::Make("yaml: more than " + std::to_string(kMaxYamlValues) +
                                 " values (aliases expanded)");
  } catch (const YAML::Exception& e) {
    return platform::Error::Make(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return platform::Error::Make(std::string("yaml: ") + e.what());
  }
}

void Merge(Value& env, const Value& vendor) {
  for (const auto& [key, vv] : vendor.map) {
    auto it = env.map.find(key);
    if (it == env.map.end()) {
      env.map.emplace(key, vv);
    } else if (it->second.type == ValueType::Map && vv.type == ValueType::Map) {
      Merge(it->second, vv);
    } else if (it->second.type == vv.type) {
      it->second = vv;
    }
  }
}

std::pair<std::string, std::string> InitConfig(const std::string& envFile,
                                               const std::string& vendorFile,
                                               std::string_view prefix) {
  auto env = ParseYaml(decryptedOrEmpty(envFile));
  if (!env) {
    std::cout << "load config failed, err is " << env.Err().Text() << std::flush;
    Fatal("load config failed");
  }
  gRoot = std::move(*env);
  if (auto vendor = ParseYaml(decryptedOrEmpty(vendorFile))) Merge(gRoot, *vendor);
  std::string p(prefix);
  return {RequireString(p + ".file"), RequireString(p + ".level")};
}

const Value* Get(std::string_view key) {
  const Value* cur = &gRoot;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    const std::string part = platform::ToLowerAscii(
        key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    if (cur->type != ValueType::Map) return nullptr;
    auto it = cur->map.find(part);
    if (it == cur->map.end()) return nullptr;
    cur = &it->second;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::string RequireString(std::string_view key) {
  const Value* v = Get(key);
  if (v == nullptr || v->type != ValueType::Text) keyFatal(key, v, "text");
  return v->scalar;
}

std::int64_t RequireInt(std::string_view key) {
  const Value* v = Get(key);
  if (v == nullptr || v->type != ValueType::Int) keyFatal(key, v, "integer");
  return v->integer;
}

std::string OptionalString(std::string_view key) {
  const Value* v = Get(key);
  if (v == nullptr) return {};
  if (v->type != ValueType::Text) keyFatal(key, v, "text");
  return v->scalar;
}

void SetFatalHandler(FatalHandler handler) { gFatal = handler ? handler : defaultFatal; }

void Fatal(const std::string& message) {
  gFatal(message);
  std::exit(1);  // a handler must not return
}

namespace testing {
void SetConfig(Value root) { gRoot = std::move(root); }
}  // namespace testing

}  // namespace agent::config
