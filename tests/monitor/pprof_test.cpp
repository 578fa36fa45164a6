#include "monitor/pprof.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace agent::monitor {
namespace {

TEST(PprofProfileSeconds, DefaultsAndBounds) {
  struct Case {
    const char* param;  // null: no parameter
    std::optional<long> want;
  };
  const Case cases[] = {
      {nullptr, 30},
      {"5", 5},
      {"3600", 3600},
      {"0", 30},
      {"-7", 30},
      {"abc", 30},
      {"3601", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string param = c.param ? c.param : "";
    EXPECT_EQ(ProfileSeconds(c.param ? &param : nullptr), c.want) << param;
  }
}

}  // namespace
}  // namespace agent::monitor
