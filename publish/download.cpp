#include "publish/download.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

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

}  // namespace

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

platform::Error DownloadWithRetry(const std::string& url, const std::string& sum,
                                  const std::string& destDir) {
  for (int n = 0;; ++n) {
    auto err = platform::DefaultDownloader().Get(DownloadAddress(url, sum), destDir);
    if (!err) return {};
    if (n > kMaxRetry) return err;
    log::Error("download failed, attempt ", n + 1, err);
    platform::Sleep(std::chrono::seconds(10) * (n + 1));
  }
}

bool RestoreDownload(const std::string& tag, const std::string& url, const std::string& sum,
                     const std::string& destDir, const std::string& target) {
  log::Info("", tag, " Download...");
  auto err = DownloadWithRetry(url, sum, destDir);
  if (err) log::Error("fail to download script :", err);
  if (auto e = platform::Chmod(target, 0775)) {
    log::Error("add exec permission to ", target, " failed, err is ", e);
  }
  return !err;
}

}  // namespace agent::publish
