// The file cipher: whole-file AES-128-CFB (128-bit feedback) with the build's
// 16-byte key, which is also the IV. No header, no padding: output length
// equals input length.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::config {

using platform::Error;

// Both report a failed write of the output (a full disk leaves it short).
// Input is opened first; the output is not touched when that fails.
Error EncryptFile(const std::string& in, const std::string& out);
// Output is created or truncated first; a missing input leaves it empty.
Error DecryptFile(const std::string& in, const std::string& out);

// Input first, then output: the order the companion tool uses for both directions.
Error DecryptFileInputFirst(const std::string& in, const std::string& out);

std::string EncryptBytes(std::string_view plain);
std::string DecryptBytes(std::string_view cipher);

}  // namespace agent::config
