// The box's identity: serial number and grouping values, set once at start by
// InitVendor and only read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace agent::msgq {

inline std::string Sn;
inline std::string Vendor;
inline std::string Organization;
inline std::string Pipe;
inline std::string Mode;
inline std::string Deploy;

// The message bus's own copies of the entry's directories, made once by the
// entry point through SetDirectories (this package cannot read main's).
inline std::string WorkDir;
inline std::string RootDir;
inline void SetDirectories(const std::string& workDir, const std::string& rootDir) {
  WorkDir = workDir;
  RootDir = rootDir;
}

// Reads the serial number (generating and storing one when the file cannot be
// read) and the grouping values from the configuration.
void InitVendor();

// "32_" + vendor + "_" + 12 hex of SHA-256(uuid) + 4 hex of HMAC-SHA-512, then
// "-DISKSN", all upper case.
std::string GenerateSn(std::string_view vendor);

// Whether name is one of Sn, Vendor, Organization and Pipe regardless of case,
// as SetIdentityMembers matches them.
bool IsIdentityName(std::string_view name);

// Sets the box's identity on a report built from a plugin's object: Sn,
// Vendor, Organization and Pipe, and with withModeAndDeploy also Mode and
// Deploy (empty text included). Every member whose name equals one of them
// regardless of case goes first, so a reader that matches names without case
// finds the box's own values and nothing a plugin put there.
void SetIdentityMembers(platform::Json& obj, bool withModeAndDeploy = false);

namespace testing {
void ResetIdentity();
}  // namespace testing

}  // namespace agent::msgq
