#include "report/heart.hpp"

#include <chrono>

#include "config/config.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/task.hpp"

namespace agent::report {

std::int64_t HeartSeconds(std::int64_t configured) {
  if (configured <= 0) config::Fatal("heart.time must be a positive number of seconds");
  if (configured > kMaxHeartSeconds) {
    log::Error("heart.time is too large, using the upper bound ", configured, kMaxHeartSeconds);
    return kMaxHeartSeconds;
  }
  return configured;
}

void HeartBit(msgq::Connection& conn) {
  platform::Go("heartbeat", [&conn] {
    (void)conn.Publish(msgq::Sn, "agent.heart");
    const std::int64_t seconds = HeartSeconds(config::RequireInt("heart.time"));
    for (;;) {
      platform::Sleep(std::chrono::seconds(seconds));
      if (auto err = conn.Publish(msgq::Sn, "agent.heart"))
        log::Error("publish heart failed, err is ", err);
    }
  });
}

}  // namespace agent::report
