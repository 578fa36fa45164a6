// Artifact downloader: fetches an archive over HTTP or HTTPS, checks its
// digest and unpacks it into a directory.
//
// The download address is a URL followed by the instructions for the
// downloader, which are removed before the request:
//   <url>?checksum=md5:<hex>&archive=zip
// The checksum is required: an archive that cannot be checked is refused.
// The fetched bytes are held in memory up to 64 KiB, beyond that in an
// unnamed temporary file in the destination directory, so nothing of a
// failed download is ever left behind.
//
// Behind an interface so another implementation can be swapped in with
// SetDownloader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::platform {

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Fetches the address into destDir, which is created when missing.
  virtual Error Get(const std::string& address, const std::string& destDir) = 0;
};

struct DownloadLimits {
  std::chrono::seconds connect{30};
  // Every attempt ends by this deadline, however slowly the bytes come.
  std::chrono::milliseconds total{std::chrono::minutes(30)};
  // A body larger than this fails the attempt as soon as it is known (the
  // announced length) or reached, before the disk fills.
  std::int64_t maxBytes = std::int64_t{512} << 20;
  // An attempt fails when no byte comes or goes for this long (a stalled
  // server).
  std::chrono::seconds lowSpeedTime{60};
  // Extra certificate authorities (PEM file); empty uses the system's set.
  std::string caFile;
};

// HTTP/1.1 and HTTPS with certificate verification, following up to ten
// redirects between the two; no proxy (only the configuration configures the
// agent, not the environment).
std::unique_ptr<Downloader> NewHttpDownloader(DownloadLimits limits = {});

// The process-wide downloader (NewHttpDownloader's unless replaced).
Downloader& DefaultDownloader();
void SetDownloader(std::unique_ptr<Downloader> d);
// The limits of the process-wide downloader. Call before the first
// download; a downloader installed by SetDownloader is left as it is.
void SetDefaultDownloadLimits(DownloadLimits limits);

// The parts of a download address.
struct DownloadAddress {
  std::string url;      // what is requested
  std::string md5;      // expected digest of the archive, lowercase hex
  std::string archive;  // "zip"
};
Result<DownloadAddress> ParseDownloadAddress(const std::string& address);

// Unpacks the zip archive open at fd into destDir (created when missing).
// Every entry is checked before anything is written: names that leave the
// directory and symbolic links refuse the whole archive. Each file replaces
// one of the same name by a rename (or, holding the same bytes already, is
// kept), so a running program is not disturbed.
Error UnpackZip(int fd, const std::string& destDir);
// The same for an archive held in memory.
Error UnpackZipData(std::string_view data, const std::string& destDir);

}  // namespace agent::platform
