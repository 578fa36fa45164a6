// The one sleep seam: every pause and timer of the agent goes through Sleep,
// so tests can run the real schedules fast. Production never changes the speed.
#pragma once

#include <chrono>
#include <cstdint>

namespace agent::platform {

using Duration = std::chrono::nanoseconds;

void Sleep(Duration d);

// Seconds since 1970 (UTC), as stored in the database and reports.
std::int64_t UnixSeconds();

// Total time requested from Sleep since start (or the last reset); lets tests
// check schedules without timing them.
Duration SleptTotal();

namespace testing {
// Divides every pause by `factor` (>= 1). Test-only.
void SetClockSpeed(double factor);
void ResetSleptTotal();
}  // namespace testing

}  // namespace agent::platform
