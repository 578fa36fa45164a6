// Address parsing and range checks for the lookup tool.
//
// Every address is handled in its 16-byte form, IPv4 mapped into IPv6
// (::ffff:a.b.c.d), and ranges compare those byte strings, so a bound written
// as an IPv6 address still orders against IPv4 addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::asn {

using Ip16 = std::array<std::uint8_t, 16>;

// Strict parsing: IPv4 as exactly four decimal parts 0-255 without leading
// zeros, or IPv6 text without a zone; no blanks anywhere. Nothing otherwise.
std::optional<Ip16> ParseIp(std::string_view text);

// True for the mapped form of an IPv4 address.
bool IsIPv4(const Ip16& ip);

// Whether ip (an IPv4 address in 16-byte form) lies within first..last, both
// inclusive. An unparsable first bound lets every address pass below; an
// unparsable last bound lets none pass above.
bool InRange(const Ip16& ip, std::string_view first, std::string_view last);

// Whether address is an IPv4 address within first..last.
bool check(std::string_view address, std::string_view first, std::string_view last);

}  // namespace agent::asn
