// What the operator gives on the command line, checked: the broker to reach,
// the boxes to address, rollout limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace agent::ctl {

// A serial number must stay one word of a routing key.
platform::Error CheckSn(const std::string& sn);
// Serials from --sn values (comma lists) and a file (one a line, "#"
// comments), in the order given, each once.
platform::Result<std::vector<std::string>> CollectSns(const std::vector<std::string>& values,
                                                      const std::string& file);

// "N" or "P%" of total; a percentage rounds up for a window (at least 1) and
// down for a failure threshold.
enum class Round { Up, Down };
platform::Result<std::int64_t> ParseLimit(const std::string& text, std::int64_t total, Round r);

}  // namespace agent::ctl
