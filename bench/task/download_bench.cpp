// CPU of one artifact download in the calling thread, as a task runs it:
// fetch, digest, unnamed temporary file, unpack and sync, over HTTP and over
// HTTPS from a local server (tls:0, tls:1), and over HTTPS trusting the
// system's set of authorities as a box does (tls:2). Beside it, in the same
// run, the bare libcurl fetch of the same archive into memory, with a new
// handle each time: over HTTP, over HTTPS with the test certificate alone,
// with the system's bundle file (libcurl's default) and with the system's
// hashed directory.
//
// For tls:2 the bench runs as root in a mount namespace of its own, with a
// copy of /etc/ssl/certs that also trusts the test certificate mounted over
// it; nothing outside the bench sees it.
//
//   build/bench/task/download_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "platform/digest.hpp"
#include "platform/downloader.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using agent::testsupport::HttpServer;
using agent::testsupport::TempDir;

const std::string kCerts = "/etc/ssl/certs";
const std::string kBundle = kCerts + "/ca-certificates.crt";

[[noreturn]] void die(const std::string& why) {
  std::cerr << "download_bench: " << why << "\n";
  std::exit(1);
}

// /etc/ssl/certs as update-ca-certificates would leave it with the test
// certificate added: in the bundle and as a hash link.
void trustSystemWide(const std::string& root, const std::string& cert) {
  if (::geteuid() != 0) die("run as root: the system's set is replaced in a mount namespace");
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    die("mount namespace");
  }
  const std::string dir = root + "/certs";
  fs::copy(kCerts, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(dir + "/ca-certificates.crt");
  std::ofstream(dir + "/ca-certificates.crt", std::ios::binary)
      << std::ifstream(kBundle, std::ios::binary).rdbuf()
      << std::ifstream(cert, std::ios::binary).rdbuf();
  fs::copy_file(cert, dir + "/bench-test.pem");
  if (std::system(("openssl rehash " + dir + " 2>/dev/null").c_str()) != 0) die("openssl rehash");
  if (::mount(dir.c_str(), kCerts.c_str(), nullptr, MS_BIND, nullptr) != 0) die("bind mount");
}

struct Site {
  TempDir root;
  std::unique_ptr<HttpServer> http, https;
  std::string sum;
  Site() {
    fs::create_directories(root / "served");
    agent::testsupport::MakeSelfSignedCert(root.path());
    trustSystemWide(root.path(), root / "cert.pem");
    agent::testsupport::MakeZip(root / "served/cmd.zip",
                                {{"run.sh", "#!/bin/sh\necho hello\n", 0755}});
    sum = agent::platform::Md5HexFile(root / "served/cmd.zip").Value();
    http = std::make_unique<HttpServer>(root / "served");
    https = std::make_unique<HttpServer>(root / "served", root / "cert.pem", root / "key.pem");
  }
  std::string url(std::int64_t tls) const { return (tls ? https : http)->Url("cmd.zip"); }
};

Site& site() {
  static Site s;
  return s;
}

void BM_AgentDownload(benchmark::State& state) {
  const auto tls = state.range(0);
  agent::platform::DownloadLimits limits;
  if (tls == 1) limits.caFile = site().root / "cert.pem";
  auto dl = agent::platform::NewHttpDownloader(limits);
  const std::string address = site().url(tls) + "?checksum=md5:" + site().sum + "&archive=zip";
  const std::string dest = site().root / "dest";
  for (auto _ : state) {
    if (auto e = dl->Get(address, dest)) state.SkipWithError(e.Text().c_str());
  }
}
BENCHMARK(BM_AgentDownload)->ArgName("tls")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// ca: 0 plain HTTP, 1 the test certificate alone, 2 the system's bundle
// file, 3 the system's hashed directory.
void BM_CurlNewHandle(benchmark::State& state) {
  const auto ca = state.range(0);
  const std::string url = site().url(ca), cert = site().root / "cert.pem";
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    if (ca == 1) curl_easy_setopt(h, CURLOPT_CAINFO, cert.c_str());
    if (ca == 2) curl_easy_setopt(h, CURLOPT_CAINFO, kBundle.c_str());
    if (ca == 3) {
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, kCerts.c_str());
    }
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("fetch failed");
    curl_easy_cleanup(h);
  }
}
BENCHMARK(BM_CurlNewHandle)->ArgName("ca")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
