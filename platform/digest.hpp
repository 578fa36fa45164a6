// Digests, encoders and UUIDs on OpenSSL libcrypto.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::platform {

std::string HexEncode(std::string_view bytes);  // lowercase
std::string Md5Hex(std::string_view data);
// MD5 of a regular file's content, streamed; anything else is an error.
Result<std::string> Md5HexFile(const std::string& path);
std::string Sha256Hex(std::string_view data);
std::string HmacSha512Hex(std::string_view key, std::string_view data);
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// A random version-4 UUID in canonical lowercase form.
std::string UuidV4();

}  // namespace agent::platform
