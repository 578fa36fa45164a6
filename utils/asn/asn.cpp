#include "utils/asn/asn.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "utils/asn/ip_range.hpp"

namespace agent::asn {
namespace {

enum Field : std::size_t { kFirst = 0, kLast = 1, kAsNumber = 2, kCountry = 3, kCarrier = 4 };

constexpr char kUsage[] = "usage: asn IPV4-ADDRESS (no address given)\n";

}  // namespace

ASNs Lookup(RangeTableReader& table, std::string_view address) {
  ASNs result;
  result.Query = std::string(address);
  // Parsed once: the walk then only parses the bounds.
  const std::optional<Ip16> ip = ParseIp(address);
  if (!ip || !IsIPv4(*ip)) return result;

  std::vector<std::string_view> fields;
  while (table.Next(fields)) {
    if (fields.size() <= kCarrier || fields[kCountry] != "CN") continue;
    if (!InRange(*ip, fields[kFirst], fields[kLast])) continue;
    result.ASN = "AS" + std::string(fields[kAsNumber]);
    result.ISP = std::string(fields[kCarrier]);
    break;
  }
  return result;
}

ASNs Lookup(std::string_view table, std::string_view address) {
  RangeTableReader reader(table);
  return Lookup(reader, address);
}

std::string ToJson(const ASNs& r) {
  std::string out = "{\"asn\":";
  platform::AppendJsonString(out, r.ASN);
  out += ",\"isp\":";
  platform::AppendJsonString(out, r.ISP);
  out += ",\"ip\":";
  platform::AppendJsonString(out, r.Query);
  out += '}';
  return out;
}

int Run(int argc, const char* const argv[], const Paths& paths, std::string& out) {
  if (argc < 2) {
    out = kUsage;
    return 2;
  }
  const platform::Fd fd(::open(paths.Table.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    out = platform::Error::FromErrno(errno, "open " + paths.Table).Text() + "\n";
    return 1;
  }
  RangeTableReader table(fd.get());
  const ASNs result = Lookup(table, argv[1]);
  // A table that cannot be read to its end fails the run wherever the match was.
  table.Drain();
  if (table.ReadErrno() != 0) {
    out = platform::Error::FromErrno(table.ReadErrno(), "read " + paths.Table).Text() + "\n";
    return 1;
  }
  out = result.ASN + "\n";
  // Readers of the result cope with a stale or missing file. Replaced, not
  // rewritten in place: the path is in a directory every user can write to.
  (void)platform::ReplaceFile(paths.Result, ToJson(result), 0666);
  return 0;
}

}  // namespace agent::asn
