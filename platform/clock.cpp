#include "platform/clock.hpp"

#include <atomic>
#include <ctime>
#include <thread>

namespace agent::platform {
namespace {
std::atomic<double> gSpeed{1.0};
std::atomic<std::int64_t> gSlept{0};
}  // namespace

void Sleep(Duration d) {
  if (d.count() <= 0) return;
  gSlept.fetch_add(d.count(), std::memory_order_relaxed);
  const double speed = gSpeed.load(std::memory_order_relaxed);
  if (speed > 1.0) {
    d = Duration(static_cast<std::int64_t>(static_cast<double>(d.count()) / speed));
  }
  std::this_thread::sleep_for(d);
}

std::int64_t UnixSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

Duration SleptTotal() { return Duration(gSlept.load(std::memory_order_relaxed)); }

namespace testing {
void SetClockSpeed(double factor) { gSpeed.store(factor < 1.0 ? 1.0 : factor); }
void ResetSleptTotal() { gSlept.store(0); }
}  // namespace testing

}  // namespace agent::platform
