// The asn command: finds the carrier of an IPv4 address in the range table,
// prints its AS number and leaves the result as JSON for other programs.
#pragma once

#include <string>
#include <string_view>

#include "utils/asn/paths.hpp"
#include "utils/asn/range_table.hpp"

namespace agent::asn {

// The result record, written with its members in this order.
struct ASNs {
  std::string ASN = "AS0000";
  std::string ISP = "unknown";
  std::string Query;
};

// The first "CN" range of the table that holds address; the defaults when
// none does. Records too short to name a carrier are passed over. Reading
// stops at the match.
ASNs Lookup(RangeTableReader& table, std::string_view address);
ASNs Lookup(std::string_view table, std::string_view address);

// Compact JSON with HTML-special characters escaped, no line feed.
std::string ToJson(const ASNs& r);

// The whole program: returns the exit status; what it prints goes to *out.
int Run(int argc, const char* const argv[], const Paths& paths, std::string& out);

}  // namespace agent::asn
