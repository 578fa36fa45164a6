#include "report/heart.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace agent::report {
namespace {

TEST(HeartSeconds, BoundedBeforeBecomingAPause) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {1, 1}, {30, 30}, {86400, 86400}, {86401, 86400}, {kHuge, 86400}};
  for (const auto& [configured, want] : cases) EXPECT_EQ(HeartSeconds(configured), want);
}

TEST(HeartSecondsDeath, NotPositiveIsFatal) {
  EXPECT_EXIT((void)HeartSeconds(0), ::testing::ExitedWithCode(1), "heart.time");
  EXPECT_EXIT((void)HeartSeconds(-5), ::testing::ExitedWithCode(1), "heart.time");
}

}  // namespace
}  // namespace agent::report
