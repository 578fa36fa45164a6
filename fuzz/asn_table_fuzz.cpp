// Range tables: read from memory and streamed through a small buffer, the
// records must come out the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "utils/asn/asn.hpp"
#include "utils/asn/range_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  agent::platform::Fd fd(::memfd_create("table", MFD_CLOEXEC));
  if (!fd) std::abort();
  (void)agent::platform::WriteAll(fd.get(), table);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) std::abort();

  agent::asn::RangeTableReader mem(table);
  agent::asn::RangeTableReader streamed(fd.get(), 16);
  std::vector<std::string_view> a, b;
  for (;;) {
    const bool moreA = mem.Next(a);
    const bool moreB = streamed.Next(b);
    if (moreA != moreB) std::abort();
    if (!moreA) break;
    if (a != b) std::abort();
  }
  (void)agent::asn::Lookup(table, "1.2.3.4");
  return 0;
}
