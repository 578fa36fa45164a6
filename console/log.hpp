// The console's log: one line on stderr per record, with the UTC time.
#pragma once

#include <fmt/format.h>

#include <string>

namespace agent::console {

void Log(const std::string& line);

}  // namespace agent::console
