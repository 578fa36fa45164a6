// JSON in the exact form the agent's peers write and read.
//
// Writing: compact; object keys in byte order (nlohmann::json) or in
// declaration order (nlohmann::ordered_json); "<", ">", "&", U+2028 and
// U+2029 escaped; invalid UTF-8 replaced by U+FFFD; integers as integers,
// other numbers in the shortest form that reads back the same.
//
// Reading into records: exact key first, then regardless of case; unknown keys
// ignored; a wrong type, a fraction in an integer field or an out-of-range
// value fails the whole decode; null leaves the zero value.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace agent::platform {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Appends s as a JSON string literal (with quotes).
void AppendJsonString(std::string& out, std::string_view s);
// Appends a double in the shortest round-trip form (no NaN/Inf: written as null).
void AppendJsonNumber(std::string& out, double v);

std::string ToJson(const Json& v);
std::string ToJson(const OrderedJson& v);

// Deepest nesting of arrays and objects that ParseJson accepts. Copying,
// converting and writing values recurse, so anything deeper is refused before
// a value is built; real messages nest a handful of levels.
inline constexpr int kMaxJsonDepth = 512;

// Parses text; numbers into generic values stay as nlohmann parses them.
// Nesting deeper than kMaxJsonDepth is a parse error, and so is anything but
// whitespace after the value. The one entry point for JSON from outside: every
// caller gets both checks.
Result<Json> ParseJson(std::string_view text);

// Turns every number of a generic value into a double, as the peers read and
// write numbers of generic objects.
void NumbersToDouble(Json& v);

// The four whitespace bytes of JSON.
inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes the JSON string literal whose opening quote is at text[i] into out
// and moves i past its closing quote: strictly, as ParseJson reads strings
// (well-formed UTF-8, no raw control bytes, paired surrogates). False where
// ParseJson would fail.
bool ReadJsonString(std::string_view text, std::size_t& i, std::string& out);

// A member put into an object by RewriteJsonObject: a name and a text value.
struct JsonMember {
  std::string_view name;
  std::string_view value;
};

// The object in text written exactly as ToJson writes it after ParseJson and
// NumbersToDouble, without building a document: every number a double, keys
// in byte order, the last of repeated keys kept. Top-level members whose name
// drop accepts are left out, and add's members are put in. Fails wherever
// ParseJson would fail or the value is not an object, with no reason given:
// the caller that needs one parses the text.
Result<std::string> RewriteJsonObject(std::string_view text, bool (*drop)(std::string_view),
                                      std::span<const JsonMember> add);

// Finds the member for a record field: exact name first, then case-insensitive.
const Json* FindField(const Json& object, std::string_view name);

// Typed conversion of one value into a record field.
Error DecodeValue(const Json& v, std::string& out);
Error DecodeValue(const Json& v, bool& out);
Error DecodeValue(const Json& v, int& out);
Error DecodeValue(const Json& v, std::int64_t& out);
Error DecodeValue(const Json& v, double& out);
Error DecodeValue(const Json& v, Json& out);

template <class T>
Error DecodeValue(const Json& v, std::vector<T>& out) {
  if (v.is_null()) return {};
  if (!v.is_array())
    return Error::Make("json: cannot unmarshal " + std::string(v.type_name()) + " into array");
  std::vector<T> tmp(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto e = DecodeValue(v[i], tmp[i])) return e;
  }
  out = std::move(tmp);
  return {};
}

template <class T>
Error DecodeValue(const Json& v, std::map<std::string, T>& out) {
  if (v.is_null()) return {};
  if (!v.is_object())
    return Error::Make("json: cannot unmarshal " + std::string(v.type_name()) + " into object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    if (auto e = DecodeValue(it.value(), item)) return e;
    out[it.key()] = std::move(item);
  }
  return {};
}

// Reads the fields of one record from an object:
//   RecordReader r(obj); r.Field("taskId", m.taskId).Field("tag", m.tag); return r.Done();
class RecordReader {
 public:
  explicit RecordReader(const Json& object);
  template <class T>
  RecordReader& Field(std::string_view name, T& out) {
    if (err_ || !object_) return *this;
    if (const Json* v = FindField(*object_, name)) {
      if (auto e = DecodeValue(*v, out)) err_ = e.WithContext("json: field " + std::string(name));
    }
    return *this;
  }
  Error Done() const { return err_; }

 private:
  const Json* object_ = nullptr;
  Error err_;
};

}  // namespace agent::platform
