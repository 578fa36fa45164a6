// Where the lookup tool reads its range table and leaves its result for
// other programs on the box. Tests pass their own Paths instead.
#pragma once

#include <string>
#include <string_view>

namespace agent::asn {

inline constexpr std::string_view kRangeTablePath = "/usr/share/cnip.csv";
inline constexpr std::string_view kResultPath = "/tmp/.asn";

struct Paths {
  std::string Table{kRangeTablePath};
  std::string Result{kResultPath};
};

}  // namespace agent::asn
