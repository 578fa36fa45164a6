// Downloaded archives: whatever the entries say, nothing may be written
// outside the destination directory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/downloader.hpp"
#include "platform/files.hpp"

namespace {
std::string gRoot;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/agent-fuzz-unzip-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  gRoot = tmpl;
  std::atexit([] { std::filesystem::remove_all(gRoot); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  agent::platform::Fd fd(::memfd_create("archive", MFD_CLOEXEC));
  if (!fd) std::abort();
  (void)agent::platform::WriteAll(fd.get(),
                                  std::string_view(reinterpret_cast<const char*>(data), size));
  const std::filesystem::path box = gRoot + "/box";
  // The archive from a descriptor, and again from memory as a small download
  // holds it, the second over what the first wrote.
  for (int from = 0; from < 2; ++from) {
    std::filesystem::create_directory(box);
    const std::string dest = (box / "dest").string();
    if (from == 0) {
      (void)agent::platform::UnpackZip(fd.get(), dest);
    } else {
      (void)agent::platform::UnpackZipData(
          std::string_view(reinterpret_cast<const char*>(data), size), dest);
    }
    // The destination is the only thing the archive may have created.
    for (const auto& e : std::filesystem::directory_iterator(box)) {
      if (e.path().filename() != "dest") std::abort();
    }
    for (const auto& e : std::filesystem::directory_iterator(gRoot)) {
      if (e.path().filename() != "box") std::abort();
    }
  }
  std::filesystem::remove_all(box);
  return 0;
}
