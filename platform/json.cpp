#include "platform/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include "platform/text.hpp"

namespace agent::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII but for the quote, the backslash
// and the three characters escaped for HTML. One look-up a byte, as every log
// record goes through here.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[static_cast<std::size_t>(b)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

template <class J>
void write(std::string& out, const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      break;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case T::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case T::number_float:
      AppendJsonNumber(out, v.template get<double>());
      break;
    case T::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      break;
    case T::binary:
      out += "null";
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key());
        out += ':';
        write(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

Error typeError(const Json& v, std::string_view want) {
  return Error::Make("json: cannot unmarshal " + std::string(v.type_name()) + " into " +
                     std::string(want));
}

template <class I>
Error decodeInteger(const Json& v, I& out, std::string_view want) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto x = v.get<std::int64_t>();
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) {
      return Error::Make("json: number " + std::to_string(x) + " overflows " + std::string(want));
    }
    out = static_cast<I>(x);
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    if (x > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return Error::Make("json: number " + std::to_string(x) + " overflows " + std::string(want));
    }
    out = static_cast<I>(x);
    return {};
  }
  if (v.is_number_float()) {
    std::string text;
    AppendJsonNumber(text, v.get<double>());
    return Error::Make("json: cannot unmarshal number " + text + " into " + std::string(want));
  }
  return typeError(v, want);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII goes over as one run.
    std::size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned cp = 0;
    const std::size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each invalid byte
      ++i;
      continue;
    }
    if (n > 1) {
      if (cp == 0x2028 || cp == 0x2029) {
        appendU(out, cp);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    const char c = s[i++];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        appendU(out, static_cast<unsigned char>(c));
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          appendU(out, static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += '0';
    return;
  }
  // The shortest digits that read back the same, then laid out the way the
  // peers do: plain decimal unless below 1e-6 or from 1e21 on.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  std::string_view expText = sci.substr(e + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int ae = exp < 0 ? -exp : exp;
    if (ae < 10 && exp > 0) out += '0';  // "1e+21" keeps two digits; "1e-7" has one
    out += std::to_string(ae);
    return;
  }
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

std::string ToJson(const Json& v) {
  std::string out;
  write(out, v);
  return out;
}

std::string ToJson(const OrderedJson& v) {
  std::string out;
  write(out, v);
  return out;
}

namespace {

// The deepest bracket nesting outside strings, stopping as soon as it passes
// limit. Malformed text is left to the parser.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (nestsDeeperThan(text, kMaxJsonDepth)) {
    return Error::Make("json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  // The parser takes a NUL for the end of the input, so "{...}\0junk" would
  // pass as the object alone. No JSON text holds a NUL byte (inside a string
  // it must be escaped), so one anywhere is content the value does not cover.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Error::Make("json: invalid character '\\x00' at offset " + std::to_string(nul));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error::Make(e.what());
  }
}

void NumbersToDouble(Json& v) {
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& item : v) NumbersToDouble(item);
  }
}

const Json* FindField(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

Error DecodeValue(const Json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, "string");
  out = v.get<std::string>();
  return {};
}

Error DecodeValue(const Json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, "bool");
  out = v.get<bool>();
  return {};
}

Error DecodeValue(const Json& v, int& out) { return decodeInteger(v, out, "int"); }
Error DecodeValue(const Json& v, std::int64_t& out) { return decodeInteger(v, out, "int64"); }

Error DecodeValue(const Json& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError(v, "float64");
  out = v.get<double>();
  return {};
}

Error DecodeValue(const Json& v, Json& out) {
  out = v;
  return {};
}

RecordReader::RecordReader(const Json& object) {
  if (object.is_object()) {
    object_ = &object;
  } else if (!object.is_null()) {
    err_ = typeError(object, "object");
  }
}

}  // namespace agent::platform
