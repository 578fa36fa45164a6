// The heartbeat: the serial number, published at once and then every
// "heart.time" seconds on the "publish" connection.
#pragma once

#include <cstdint>

#include "msgq/connection.hpp"

namespace agent::report {

// A day between heartbeats is already useless to the service; larger values
// would also overflow the pause in nanoseconds.
inline constexpr std::int64_t kMaxHeartSeconds = 86400;

// The configured period bounded to kMaxHeartSeconds (with an error record when
// it had to be cut). A period that is not positive ends the process.
std::int64_t HeartSeconds(std::int64_t configured);

// Starts the heartbeat task and returns at once.
void HeartBit(msgq::Connection& conn);

}  // namespace agent::report
