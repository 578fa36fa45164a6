// The optional profiling endpoint of a worker started by hand with "open".
#pragma once

namespace agent::monitor {

inline constexpr int kPprofPort = 18251;

// Serves /debug/pprof/ on :18251; returns only by a panic-level failure.
void StartPprof();

}  // namespace agent::monitor
