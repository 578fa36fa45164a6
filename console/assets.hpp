// The page's files, turned into C++ at build time.
#pragma once

#include <cstddef>
#include <string_view>

namespace agent::console {

struct Asset {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

std::string_view AssetText(std::string_view name);

}  // namespace agent::console
