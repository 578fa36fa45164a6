#include "msgq/identity.hpp"

#include <algorithm>
#include <cctype>

#include "build_keys.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"

namespace agent::msgq {

std::string GenerateSn(std::string_view vendor) {
  const std::string digest = platform::Sha256Hex(platform::UuidV4()).substr(0, 12);
  const std::string_view key(reinterpret_cast<const char*>(keys::kSnCheckKey.data()),
                             keys::kSnCheckKey.size());
  const std::string check = platform::HmacSha512Hex(key, digest).substr(0, 4);
  std::string sn = "32_";
  sn += vendor;
  sn += '_';
  sn += digest;
  sn += check;
  sn += "-DISKSN";
  std::transform(sn.begin(), sn.end(), sn.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return sn;
}

void InitVendor() {
  Vendor = config::RequireString("info.vendor");
  const std::string snFile = config::RequireString("mq.snFile");
  std::string content;
  if (auto raw = platform::ReadFile(snFile)) {
    content = std::move(*raw);
  } else {
    log::Error("read sn file failed, err is ", raw.Err());
    content = GenerateSn(Vendor);
    // Durable before it is used: a serial cut short by a power loss would stay.
    if (auto err = platform::ReplaceFile(snFile, content, 0666, true))
      log::Panic("fail to WriteFile:", err);
  }
  std::erase(content, '\n');
  Sn = std::move(content);
  Organization = config::RequireString("info.organization");
  Pipe = config::RequireString("info.pipe");
  Mode = config::RequireString("info.mode");
  Deploy = config::OptionalString("info.deploy");
}

namespace testing {
void ResetIdentity() {
  Sn.clear(), Vendor.clear(), Organization.clear(), Pipe.clear(), Mode.clear(), Deploy.clear();
}
}  // namespace testing

}  // namespace agent::msgq
