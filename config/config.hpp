// The process-wide configuration: the decrypted environment file with the
// vendor file merged over it, addressed by dotted keys compared without case.
// Loaded once by InitConfig, read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace agent::config {

enum class ValueType { Null, Bool, Int, Float, Text, Map, Seq };

struct Value {
  ValueType type = ValueType::Null;
  std::string scalar;                // Text, and the source text of Bool/Int/Float
  std::int64_t integer = 0;          // Int
  std::map<std::string, Value> map;  // Map, keys lower-cased
  std::vector<Value> seq;            // Seq
};

// Parses one YAML document with strict typing: a quoted scalar is text, a
// plain one is resolved as null, bool, integer, float or text. A mapping key
// whose value is null is left out: null means absent.
platform::Result<Value> ParseYaml(std::string_view text);

// Vendor values over environment values: mappings merge recursively, equal
// types replace, differing types keep the environment value.
void Merge(Value& env, const Value& vendor);

// Decrypts and loads both files, returns the prefix's (.file, .level) values.
// Ends the process on a document that is not YAML or missing log settings.
std::pair<std::string, std::string> InitConfig(const std::string& envFile,
                                               const std::string& vendorFile,
                                               std::string_view prefix);

// The value at a dotted key, or nothing when absent.
const Value* Get(std::string_view key);

// Typed reads; the Require forms end the process on a missing or mistyped key.
std::string RequireString(std::string_view key);
std::int64_t RequireInt(std::string_view key);
// Absent gives empty text; present with another type is fatal.
std::string OptionalString(std::string_view key);

// Ends the process for a configuration error. The logger installs a handler
// that writes the record; the default prints to standard error.
using FatalHandler = void (*)(const std::string& message);
void SetFatalHandler(FatalHandler handler);
[[noreturn]] void Fatal(const std::string& message);

namespace testing {
// Replaces the loaded configuration (test-only).
void SetConfig(Value root);
}  // namespace testing

}  // namespace agent::config
