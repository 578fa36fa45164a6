#include "utils/asn/ip_range.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace agent::asn {
namespace {

constexpr std::size_t kMaxIPv6Text = 45;  // eight groups with an IPv4 tail

bool parseIPv4(std::string_view s, Ip16& out) {
  out = Ip16{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::size_t i = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    // Leading zeros are refused: some parsers read them as octal.
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    out[12 + part] = static_cast<std::uint8_t>(value);
  }
  return i == s.size();
}

bool parseIPv6(std::string_view s, Ip16& out) {
  // inet_pton needs a terminated string and would stop at an embedded NUL.
  if (s.size() > kMaxIPv6Text || s.find('\0') != std::string_view::npos) return false;
  char text[kMaxIPv6Text + 1];
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  return ::inet_pton(AF_INET6, text, out.data()) == 1;
}

int compare(const Ip16& a, const Ip16& b) { return std::memcmp(a.data(), b.data(), a.size()); }

}  // namespace

std::optional<Ip16> ParseIp(std::string_view text) {
  // The first separator decides the family, so "1.2.3.4:80" is a bad IPv4
  // address rather than an IPv6 one.
  for (const char c : text) {
    Ip16 ip;
    if (c == '.') return parseIPv4(text, ip) ? std::optional(ip) : std::nullopt;
    if (c == ':') return parseIPv6(text, ip) ? std::optional(ip) : std::nullopt;
    if (c == '%') break;
  }
  return std::nullopt;
}

bool IsIPv4(const Ip16& ip) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

bool InRange(const Ip16& ip, std::string_view first, std::string_view last) {
  const std::optional<Ip16> hi = ParseIp(last);
  if (!hi || compare(ip, *hi) > 0) return false;
  const std::optional<Ip16> lo = ParseIp(first);
  return !lo || compare(ip, *lo) >= 0;
}

bool check(std::string_view address, std::string_view first, std::string_view last) {
  const std::optional<Ip16> ip = ParseIp(address);
  return ip && IsIPv4(*ip) && InRange(*ip, first, last);
}

}  // namespace agent::asn
