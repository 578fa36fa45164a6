// Configuration documents, as the decrypted environment and vendor files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first half as the environment file, the rest as the vendor file.
  auto env = agent::config::ParseYaml(text.substr(0, size / 2));
  auto vendor = agent::config::ParseYaml(text.substr(size / 2));
  if (env && vendor) agent::config::Merge(*env, *vendor);
  return 0;
}
