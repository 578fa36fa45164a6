#include "utils/asn/asn.hpp"

#include <optional>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "utils/asn/ip_range.hpp"
#include "utils/asn/range_table.hpp"

namespace agent::asn {
namespace {

enum Field : std::size_t { kFirst = 0, kLast = 1, kAsNumber = 2, kCountry = 3, kCarrier = 4 };

constexpr char kUsage[] = "usage: asn IPV4-ADDRESS (no address given)\n";

}  // namespace

ASNs Lookup(std::string_view table, std::string_view address) {
  ASNs result;
  result.Query = std::string(address);
  // Parsed once: the walk then only parses the bounds.
  const std::optional<Ip16> ip = ParseIp(address);
  if (!ip || !IsIPv4(*ip)) return result;

  RangeTableReader reader(table);
  std::vector<std::string_view> fields;
  while (reader.Next(fields)) {
    if (fields.size() <= kCarrier || fields[kCountry] != "CN") continue;
    if (!InRange(*ip, fields[kFirst], fields[kLast])) continue;
    result.ASN = "AS" + std::string(fields[kAsNumber]);
    result.ISP = std::string(fields[kCarrier]);
    break;
  }
  return result;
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
  const platform::Result<std::string> table = platform::ReadFile(paths.Table);
  if (!table) {
    out = table.Err().Text() + "\n";
    return 1;
  }
  const ASNs result = Lookup(*table, argv[1]);
  out = result.ASN + "\n";
  // Readers of the result cope with a stale or missing file.
  (void)platform::WriteFile(paths.Result, ToJson(result), 0666);
  return 0;
}

}  // namespace agent::asn
