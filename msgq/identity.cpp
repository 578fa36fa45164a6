#include "msgq/identity.hpp"

#include <algorithm>
#include <cctype>

#include "build_keys.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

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

namespace {

// Equal regardless of case as readers that fold Unicode match names: beside
// ASCII case, the long s (U+017F) folds to "s" and the Kelvin sign (U+212A)
// to "k", so "\u017Fn" is read as "Sn". lowerName is lower-case ASCII.
bool nameFolds(std::string_view name, std::string_view lowerName) {
  std::size_t i = 0;
  for (const char want : lowerName) {
    if (i >= name.size()) return false;
    if (name.compare(i, 2, "\xC5\xBF") == 0) {
      if (want != 's') return false;
      i += 2;
    } else if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {
      if (want != 'k') return false;
      i += 3;
    } else {
      if (platform::LowerAscii(name[i]) != want) return false;
      ++i;
    }
  }
  return i == name.size();
}

}  // namespace

bool IsIdentityName(std::string_view name) {
  return nameFolds(name, "sn") || nameFolds(name, "vendor") || nameFolds(name, "organization") ||
         nameFolds(name, "pipe");
}

void SetIdentityMembers(platform::Json& obj, bool withModeAndDeploy) {
  struct Member {
    const char* name;
    const char* lower;
    const std::string* value;
  };
  const Member members[] = {{"Sn", "sn", &Sn},
                            {"Vendor", "vendor", &Vendor},
                            {"Organization", "organization", &Organization},
                            {"Pipe", "pipe", &Pipe},
                            {"Mode", "mode", &Mode},
                            {"Deploy", "deploy", &Deploy}};
  const std::size_t n = withModeAndDeploy ? std::size(members) : 4;
  for (auto it = obj.begin(); it != obj.end();) {
    bool identity = false;
    for (std::size_t i = 0; i < n && !identity; ++i)
      identity = nameFolds(it.key(), members[i].lower);
    it = identity ? obj.erase(it) : std::next(it);
  }
  for (std::size_t i = 0; i < n; ++i) obj[members[i].name] = *members[i].value;
}

namespace testing {
void ResetIdentity() {
  Sn.clear(), Vendor.clear(), Organization.clear(), Pipe.clear(), Mode.clear(), Deploy.clear();
}
}  // namespace testing

}  // namespace agent::msgq
