#include "publish/download.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/downloader.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace agent::publish {

namespace {
constexpr int kMaxRetry = 10;  // the attempt counter ends past this: 12 attempts
constexpr std::string_view kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// A positive integer setting no larger than max, or nothing.
std::optional<std::int64_t> limitSetting(std::string_view key, std::int64_t max) {
  const config::Value* v = config::Get(key);
  if (v == nullptr || v->type == config::ValueType::Null) return std::nullopt;
  if (v->type == config::ValueType::Int && v->integer > 0 && v->integer <= max) return v->integer;
  log::Error("invalid setting, default used: ", std::string(key), v->scalar);
  return std::nullopt;
}

// The downloader takes the configured limits before its first attempt.
platform::Downloader& downloader() {
  static std::once_flag once;
  std::call_once(once, [] { platform::SetDefaultDownloadLimits(DownloadLimitsFromConfig()); });
  return platform::DefaultDownloader();
}

}  // namespace

platform::DownloadLimits DownloadLimitsFromConfig() {
  platform::DownloadLimits l;
  if (auto t = limitSetting("download.timeout", 7 * 24 * 3600)) {
    l.total = std::chrono::seconds(*t);
  }
  if (auto m = limitSetting("download.maxSize", std::int64_t{1} << 50)) l.maxBytes = *m;
  return l;
}

platform::Error CheckScriptPath(const std::string& path) {
  if (path.ends_with('/')) return platform::Error::Make(path + ": names a directory, not a script");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return platform::CheckRegularFile(path);
}

std::string DownloadAddress(const std::string& url, const std::string& sum) {
  return url + "?checksum=md5:" + sum + "&archive=zip";
}

platform::Result<std::string> Md5SumFile(const std::string& file) {
  auto sum = platform::Md5HexFile(file);
  if (!sum) return sum.Err();
  if (*sum == kEmptyMd5) return std::string();
  return sum;
}

bool IsNeedDownload(const std::string& target, const std::string& expected) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 && errno == ENOENT) return true;
  auto sum = Md5SumFile(target);
  if (!sum) return true;
  if (expected.empty()) return true;
  return !platform::EqualFold(*sum, expected);
}

bool IsLocalExhaustion(const platform::Error& err) {
  switch (err.Errno()) {
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case EDQUOT:
      return true;
    default:
      return false;
  }
}

platform::Error DownloadWithRetry(const std::string& url, const std::string& sum,
                                  const std::string& destDir) {
  for (int n = 0;; ++n) {
    auto err = downloader().Get(DownloadAddress(url, sum), destDir);
    if (!err) return {};
    if (n > kMaxRetry) return err;
    // The box itself is out of descriptors or space: that needs someone to
    // act, not the 11 minutes of waits, during which no other task is served.
    if (IsLocalExhaustion(err)) return err;
    log::Error("download failed, attempt ", n + 1, err);
    platform::Sleep(std::chrono::seconds(10) * (n + 1));
  }
}

bool RestoreDownload(const std::string& tag, const std::string& url, const std::string& sum,
                     const std::string& destDir, const std::string& target) {
  log::Info("", tag, " Download...");
  auto err = DownloadWithRetry(url, sum, destDir);
  if (err) log::Error("fail to download script :", err);
  if (auto e = platform::ChmodRegularFile(target, 0775)) {
    log::Error("add exec permission to ", target, " failed, err is ", e);
  }
  return !err;
}

}  // namespace agent::publish
