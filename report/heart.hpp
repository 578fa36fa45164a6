// The heartbeat: the serial number, published at once and then every
// "heart.time" seconds on the "publish" connection.
#pragma once

#include "msgq/connection.hpp"

namespace agent::report {

// Starts the heartbeat task and returns at once.
void HeartBit(msgq::Connection& conn);

}  // namespace agent::report
