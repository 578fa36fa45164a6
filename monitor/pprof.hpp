// The optional profiling endpoint of a worker started by hand with "open".
#pragma once

#include <optional>
#include <string>

namespace agent::monitor {

inline constexpr int kPprofPort = 18251;

// A CPU profile runs 30 s unless asked otherwise, and never longer than an
// hour: the request holds the one profiler for that long.
inline constexpr long kDefaultProfileSeconds = 30;
inline constexpr long kMaxProfileSeconds = 3600;

// The length asked for by the "seconds" parameter (null when absent): the
// default for a missing, non-numeric or non-positive value, nothing above
// kMaxProfileSeconds.
std::optional<long> ProfileSeconds(const std::string* param);

// Serves /debug/pprof/ on :18251; returns only by a panic-level failure.
void StartPprof();

}  // namespace agent::monitor
