#include "console/log.hpp"

#include <cstdio>

#include "console/store.hpp"
#include "platform/clock.hpp"

namespace agent::console {

void Log(const std::string& line) {
  const std::string out = Rfc3339(platform::UnixSeconds()) + " " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace agent::console
