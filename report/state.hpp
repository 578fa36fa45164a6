// Process-wide values of the reporting package.
#pragma once

#include <map>
#include <string>

namespace agent::report {

// Latest start-up check result per message type; "null" marks one still
// awaited. Single writer: the report socket loop (the start-up presets it first).
inline std::map<int, std::string> AutoCheck;

}  // namespace agent::report
