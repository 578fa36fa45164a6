#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <type_traits>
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

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at i.
bool u16(std::string_view t, std::size_t& i, unsigned& v) {
  if (i + 4 > t.size()) return false;
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hexDigit(t[i + static_cast<std::size_t>(k)]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<unsigned>(h);
  }
  i += 4;
  return true;
}

void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

bool ReadJsonString(std::string_view t, std::size_t& i, std::string& out) {
  ++i;
  for (;;) {
    std::size_t run = i;
    while (run < t.size() && kPlain[static_cast<unsigned char>(t[run])]) ++run;
    out.append(t.data() + i, run - i);
    i = run;
    if (i >= t.size()) return false;
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      unsigned cp = 0;
      const std::size_t n = DecodeUtf8(t, i, cp);
      if (n == 0) return false;
      out.append(t.data() + i, n);
      i += n;
      continue;
    }
    if (c != '\\') {  // '<', '>', '&': plain here
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (++i >= t.size()) return false;
    const char e = t[i++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        if (!u16(t, i, cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (t.substr(i, 2) != "\\u") return false;
          i += 2;
          if (!u16(t, i, low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
}

namespace {

// Writes each value as soon as it is complete; an object's members wait, as
// written text, until its end, where they are sorted. The reader calls it
// value by value; returning false stops the read.
class Rewriter {
 public:
  Rewriter(bool (*drop)(std::string_view), std::span<const JsonMember> add)
      : drop_(drop), add_(add) {}

  // Only an object may stand at the top: nothing else is written there.
  bool scalar(std::string_view text) {
    if (levels_.empty()) return false;
    *begin() += text;
    return true;
  }
  // Generic objects carry every number as a double.
  bool number(double v) {
    if (levels_.empty()) return false;
    AppendJsonNumber(*begin(), v);
    return true;
  }
  bool string(std::string_view v) {
    if (levels_.empty()) return false;
    AppendJsonString(*begin(), v);
    return true;
  }
  bool start_object() {
    std::string* out = begin();
    levels_.push_back(Level{true, out, {}, true});
    return true;
  }
  bool key(std::string& k) {
    Level& l = levels_.back();
    l.members.push_back(Member{std::move(k), {}});
    return true;
  }
  bool end_object() {
    Level l = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty()) {
      std::erase_if(l.members, [this](const Member& m) { return drop_(m.name); });
      for (const auto& a : add_) {
        Member m{std::string(a.name), {}};
        AppendJsonString(m.text, a.value);
        l.members.push_back(std::move(m));
      }
    }
    // Byte order, and of repeated names the last, as a document keeps them.
    // Both sorts keep repeated names in order; the insertion sort saves the
    // merge buffer on the few members a report has, and only there.
    const auto byName = [](const Member& a, const Member& b) { return a.name < b.name; };
    if (l.members.size() <= 16) {
      for (std::size_t i = 1; i < l.members.size(); ++i) {
        for (std::size_t j = i; j > 0 && byName(l.members[j], l.members[j - 1]); --j)
          std::swap(l.members[j], l.members[j - 1]);
      }
    } else {
      std::stable_sort(l.members.begin(), l.members.end(), byName);
    }
    std::string& out = *l.out;
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < l.members.size(); ++i) {
      if (i + 1 < l.members.size() && l.members[i + 1].name == l.members[i].name) continue;
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, l.members[i].name);
      out += ':';
      out += l.members[i].text;
    }
    out += '}';
    return true;
  }
  bool start_array() {
    if (levels_.empty()) return false;
    std::string* out = begin();
    *out += '[';
    levels_.push_back(Level{false, out, {}, true});
    return true;
  }
  bool end_array() {
    *levels_.back().out += ']';
    levels_.pop_back();
    return true;
  }
  std::string Take() { return std::move(result_); }

 private:
  struct Member {
    std::string name;
    std::string text;
  };
  struct Level {
    bool object;
    std::string* out;  // where this value is written
    std::vector<Member> members;
    bool first;
  };

  // Where the next value goes: the member that its key began, the array's
  // text after a comma, or the result.
  std::string* begin() {
    if (levels_.empty()) return &result_;
    Level& l = levels_.back();
    if (l.object) return &l.members.back().text;
    if (!l.first) *l.out += ',';
    l.first = false;
    return l.out;
  }

  bool (*drop_)(std::string_view);
  std::span<const JsonMember> add_;
  // Growing levels_ must move a level's members, not copy them: their texts
  // are where the open levels below write.
  static_assert(std::is_nothrow_move_constructible_v<Level>);
  // The open objects and arrays. A level's text lives in its parent (a
  // member's text, or the array's own), which stays where it is while the
  // level is open: an object gets its next member only after it closes.
  std::vector<Level> levels_;
  std::string result_;
};

// A strict reader of JSON text (RFC 8259, as nlohmann reads it: no comments,
// well-formed UTF-8, paired surrogates) that drives the rewriter. It keeps no
// recursion: the open levels are the rewriter's and its own small stack.
class Reader {
 public:
  Reader(std::string_view text, Rewriter& r) : t_(text), r_(r) {}

  bool Read() {
    std::vector<char> open;  // '{' or '[' for each open level
    skipSpace();
    for (;;) {
      // A value.
      if (!at()) return false;
      const char c = t_[i_];
      if (c == '{' || c == '[') {
        // As deep as ParseJson takes, and no deeper.
        if (open.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return false;
        ++i_;
        if (c == '{' ? !r_.start_object() : !r_.start_array()) return false;
        skipSpace();
        if (at() && t_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          if (c == '{' ? !r_.end_object() : !r_.end_array()) return false;
        } else {
          open.push_back(c);
          if (c == '{' && !key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: a comma, the end of its level, or the end of the text.
      for (;;) {
        skipSpace();
        if (open.empty()) return i_ == t_.size();
        if (!at()) return false;
        const char d = t_[i_++];
        if (d == ',') {
          if (open.back() == '{' && !key()) return false;
          skipSpace();
          break;
        }
        if (d != (open.back() == '{' ? '}' : ']')) return false;
        if (open.back() == '{' ? !r_.end_object() : !r_.end_array()) return false;
        open.pop_back();
      }
    }
  }

 private:
  bool at() const { return i_ < t_.size(); }
  void skipSpace() {
    while (at() && IsJsonSpace(t_[i_])) ++i_;
  }
  // A member's name and its colon; the value follows.
  bool key() {
    skipSpace();
    std::string name;
    if (!at() || t_[i_] != '"' || !ReadJsonString(t_, i_, name) || !r_.key(name)) return false;
    skipSpace();
    if (!at() || t_[i_] != ':') return false;
    ++i_;
    skipSpace();
    return true;
  }
  bool scalar() {
    const char c = t_[i_];
    if (c == '"') {
      std::string v;
      return ReadJsonString(t_, i_, v) && r_.string(v);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return r_.scalar(word);
      }
    }
    return false;
  }
  bool digits() {
    const std::size_t from = i_;
    while (at() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > from;
  }
  bool number() {
    const std::size_t from = i_;
    if (t_[i_] == '-') ++i_;
    if (!at()) return false;
    if (t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (at() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (at() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (at() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    // Every number ends up a double: the nearest one to the text, as an
    // integer converted would be. Out of range (either way) is left to the
    // parser, which has its own rules for it.
    double v = 0;
    const auto r = std::from_chars(t_.data() + from, t_.data() + i_, v);
    if (r.ec != std::errc() || r.ptr != t_.data() + i_) return false;
    return r_.number(v);
  }
  std::string_view t_;
  Rewriter& r_;
  std::size_t i_ = 0;
};

}  // namespace

Result<std::string> RewriteJsonObject(std::string_view text, bool (*drop)(std::string_view),
                                      std::span<const JsonMember> add) {
  // A NUL byte anywhere fails the reader as it fails ParseJson; whatever
  // reads whole was an object, since the rewriter takes nothing else on top.
  Rewriter r(drop, add);
  if (!Reader(text, r).Read()) return Error::Make("json: not rewritten");
  return r.Take();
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
