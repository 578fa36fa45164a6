// A plugin's report body as the report socket forwards it: the rewrite that
// reads the text itself must agree with the one through a parsed document,
// on what it accepts and on every byte it writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "report/forward.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::log::Init("/dev/null", "panic");
  agent::msgq::Sn = "SN-1", agent::msgq::Vendor = "v<", agent::msgq::Organization = "o",
  agent::msgq::Pipe = "p";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto fast = agent::report::ForwardBody(body);
  const auto slow = agent::report::testing::ForwardBodyWithDocument(body);
  if (fast.Ok() != slow.Ok()) std::abort();
  if (fast.Ok() && *fast != *slow) std::abort();
  return 0;
}
