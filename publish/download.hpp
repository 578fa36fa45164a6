// Fetching artifacts: the download address, the digest of a file on disk that
// decides whether a download is needed, and the attempts with growing waits.
#pragma once

#include <string>

#include "platform/downloader.hpp"
#include "platform/error.hpp"

namespace agent::publish {

// The limits of every download attempt from the optional settings
// "download.timeout" (seconds) and "download.maxSize" (bytes); a missing,
// null or unusable value keeps the default (an unusable one is logged).
platform::DownloadLimits DownloadLimitsFromConfig();

// An error when path cannot name a script: it ends in "/", or it exists and
// is not a regular file (a directory, a FIFO, a device). A missing file is
// fine: it may be downloaded.
platform::Error CheckScriptPath(const std::string& path);

// url + "?checksum=md5:" + sum + "&archive=zip", nothing escaped.
std::string DownloadAddress(const std::string& url, const std::string& sum);

// Lowercase hex MD5 of the whole file; empty text for an empty file.
platform::Result<std::string> Md5SumFile(const std::string& file);

// True when target is missing, unreadable, or its digest differs from
// expected (ignoring case), or expected is empty.
bool IsNeedDownload(const std::string& target, const std::string& expected);

// True for a failure of the box's own resources (descriptors, disk space).
bool IsLocalExhaustion(const platform::Error& err);

// At most 12 attempts into destDir, waiting 10 s x n after the n-th failure;
// a failure of the box's own resources ends the attempts at once.
// Returns the last attempt's error.
platform::Error DownloadWithRetry(const std::string& url, const std::string& sum,
                                  const std::string& destDir);

// The restoration form: logs the item, downloads with retries (the final
// failure is logged), then makes target executable (a regular file only). True when the download
// succeeded.
bool RestoreDownload(const std::string& tag, const std::string& url, const std::string& sum,
                     const std::string& destDir, const std::string& target);

}  // namespace agent::publish
