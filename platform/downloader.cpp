#include "platform/downloader.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace agent::platform {
namespace {

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// ---- the HTTP client, loaded at the first download ----

// libcurl and the thirty-odd libraries it pulls in (TLS, LDAP, Kerberos, SSH,
// RTMP...) cost every process that links them about 10 ms of loading and page
// faults at each start; the daemon and the worker start far more often than
// they download, so the client is loaded only when a download needs it.
struct Curl {
  CURLcode (*globalInit)(long) = nullptr;
  CURL* (*easyInit)() = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyPerform)(CURL*) = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  const char* (*easyStrerror)(CURLcode) = nullptr;
};

template <typename F>
bool symbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// Loaded once it works; a failed load (no descriptor left, say) is tried
// again at the next download.
Result<const Curl*> curl() {
  static std::mutex mu;
  static Curl c;
  static bool loaded = false;
  std::lock_guard lk(mu);
  if (loaded) return &c;
  errno = 0;
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const int e = errno;
    const char* why = ::dlerror();
    const std::string text =
        std::string("cannot load the HTTP client: ") + (why ? why : "libcurl.so.4");
    return e != 0 ? Error::WithErrno(e, text) : Error::Make(text);
  }
  // Never closed: the library keeps global state for the life of the process.
  Curl got;
  if (!symbol(lib, "curl_global_init", got.globalInit) ||
      !symbol(lib, "curl_easy_init", got.easyInit) ||
      !symbol(lib, "curl_easy_setopt", got.easySetopt) ||
      !symbol(lib, "curl_easy_perform", got.easyPerform) ||
      !symbol(lib, "curl_easy_getinfo", got.easyGetinfo) ||
      !symbol(lib, "curl_easy_cleanup", got.easyCleanup) ||
      !symbol(lib, "curl_easy_strerror", got.easyStrerror)) {
    return Error::Make("the HTTP client library lacks a function it needs");
  }
  if (got.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Error::Make("the HTTP client did not initialise");
  }
  c = got;
  loaded = true;
  return &c;
}

// ---- fetching ----

// update-ca-certificates keeps the same set as hashed links in this directory
// and as the bundle file the client reads by default.
constexpr const char* kSystemCaDir = "/etc/ssl/certs";
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// PEM objects in the system's bundle file (0 without one). Every object
// counts, so one in another form ("TRUSTED CERTIFICATE", a CRL) keeps the
// bundle in use.
std::size_t bundlePemObjects() {
  const auto bundle = ReadFile(kSystemCaBundle);
  if (!bundle) return 0;
  const std::string_view text = *bundle;
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t objects = 0;
  for (auto at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1))
    ++objects;
  return objects;
}

// Read at each download, so a set updated meanwhile is the one used. The
// links stand for the bundle only when there are as many as the bundle has
// objects: a certificate appended to the bundle by hand has no link, and such
// a bundle is read whole as before. A directory without links cannot be used.
bool systemCaDir() {
  DIR* d = ::opendir(kSystemCaDir);
  if (d == nullptr) return false;
  std::size_t links = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() >= 10 && name[8] == '.' && isHex(name.substr(0, 8)) &&
        name.find_first_not_of("0123456789", 9) == std::string_view::npos) {
      ++links;
    }
  }
  ::closedir(d);
  if (links == 0) return false;
  return links >= bundlePemObjects();
}

struct Sink {
  int fd = -1;
  EVP_MD_CTX* md = nullptr;
  std::int64_t maxBytes = 0;
  std::int64_t written = 0;
  Error err;
  int socketErrno = 0;  // why the client could not open a socket
};

// The client reports a socket it could not open as a failed connect and
// keeps the system's reason to itself: it is noted here.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* a) {
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) {
    static_cast<Sink*>(user)->socketErrno = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // A body sent without its length is held to the cap as it arrives.
  if (static_cast<std::int64_t>(n) > sink->maxBytes - sink->written) {
    sink->err = Error::Make("body larger than " + std::to_string(sink->maxBytes) + " bytes");
    return 0;
  }
  sink->written += static_cast<std::int64_t>(n);
  if (auto e = WriteAll(sink->fd, std::string_view(data, n))) {
    sink->err = e;
    return 0;  // makes libcurl stop with a write error
  }
  EVP_DigestUpdate(sink->md, data, n);
  return n;
}

class CurlDownloader : public Downloader {
 public:
  explicit CurlDownloader(DownloadLimits limits) : limits_(std::move(limits)) {}

  Error Get(const std::string& address, const std::string& destDir) override {
    auto addr = ParseDownloadAddress(address);
    if (!addr) return addr.Err();
    if (auto e = MakeDirs(destDir, 0666)) return e.WithContext("download");
    auto tmp = unnamedFile(destDir);
    if (!tmp) return tmp.Err();
    std::string got;
    if (auto e = fetch(addr->url, tmp->get(), got)) return e;
    if (got != addr->md5) {
      return Error::Make("checksums did not match: expected " + addr->md5 + ", got " + got);
    }
    return UnpackZip(tmp->get(), destDir);
  }

 private:
  // A file with no name: it disappears with its descriptor, whatever happens.
  static Result<Fd> unnamedFile(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    std::string path = dir + "/.download-XXXXXX";
    fd.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) return Error::FromErrno(errno, "download: temporary file in " + dir);
    ::unlink(path.c_str());
    return fd;
  }

  Error fetch(const std::string& url, int fd, std::string& md5) const {
    auto loaded = curl();
    if (!loaded) {
      return Error::WithErrno(loaded.Err().Errno(), "download " + url + ": " + loaded.Err().Text());
    }
    const Curl& api = **loaded;
    CURL* h = api.easyInit();
    if (h == nullptr) return Error::Make("download: cannot set up the HTTP client");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    Sink sink{fd, md, limits_.maxBytes, 0, {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    api.easySetopt(h, CURLOPT_URL, url.c_str());
    api.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.easySetopt(h, CURLOPT_MAXREDIRS, 10L);
    api.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
    // Only the configuration files configure the agent, not the environment.
    api.easySetopt(h, CURLOPT_PROXY, "");
    api.easySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!limits_.caFile.empty()) {
      api.easySetopt(h, CURLOPT_CAINFO, limits_.caFile.c_str());
    } else if (url.starts_with("https://") && systemCaDir()) {
      // The system's set, looked up by hash: only the certificates a chain
      // needs are read, where the bundle file is parsed whole at each
      // download (every authority, most of an HTTPS download's CPU). A plain
      // HTTP download does not look (one redirected to HTTPS keeps the bundle).
      api.easySetopt(h, CURLOPT_CAINFO, nullptr);
      api.easySetopt(h, CURLOPT_CAPATH, kSystemCaDir);
    }
    api.easySetopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect.count()));
    api.easySetopt(h, CURLOPT_LOW_SPEED_LIMIT, limits_.lowSpeedBytes);
    api.easySetopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.lowSpeedTime.count()));
    api.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
    api.easySetopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBytes));
    api.easySetopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    api.easySetopt(h, CURLOPT_WRITEDATA, &sink);
    api.easySetopt(h, CURLOPT_ERRORBUFFER, errbuf);
    api.easySetopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    api.easySetopt(h, CURLOPT_OPENSOCKETDATA, &sink);
    const CURLcode rc = api.easyPerform(h);
    long code = 0;
    api.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &code);
    long osErrno = 0;
    api.easyGetinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    if (osErrno == 0) osErrno = sink.socketErrno;
    api.easyCleanup(h);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    if (rc != CURLE_OK) {
      if (sink.err) return sink.err.WithContext("download " + url);
      std::string why = errbuf[0] != '\0' ? errbuf : api.easyStrerror(rc);
      // The system's reason (no descriptor left, say) is what the reader
      // needs; the client's own text only says the connect failed.
      if (osErrno != 0) {
        const int e = static_cast<int>(osErrno);
        return Error::WithErrno(e, "download " + url + ": " + why + ": " + std::strerror(e));
      }
      return Error::Make("download " + url + ": " + why);
    }
    if (code < 200 || code > 299) {
      return Error::Make("download " + url + ": bad response code: " + std::to_string(code));
    }
    md5 = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
    return {};
  }

  DownloadLimits limits_;
};

std::mutex gDownloaderMu;
std::unique_ptr<Downloader> gDownloader;
bool gReplaced = false;  // installed by SetDownloader
DownloadLimits gLimits;

// ---- unpacking ----

struct Entry {
  zip_uint64_t index = 0;
  std::vector<std::string> parts;  // directories, then the file name
  bool isDir = false;
  mode_t mode = 0666;
};

// Splits an entry name into safe path components, or fails.
Error entryParts(const std::string& name, std::vector<std::string>& parts, bool& isDir) {
  if (name.empty()) return Error::Make("zip: entry without a name");
  if (name[0] == '/') return Error::Make("zip: absolute entry name " + name);
  isDir = name.back() == '/';
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return Error::Make("zip: entry " + name + " leaves the destination");
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty() && !isDir) return Error::Make("zip: entry " + name + " names no file");
  return {};
}

// Opens (creating when missing) each directory under base without following
// symbolic links, so nothing on disk can lead a write out of the destination.
Result<Fd> openDirs(int base, const std::vector<std::string>& parts, std::size_t count) {
  Fd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!cur) return Error::FromErrno(errno, "zip: dup");
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(cur.get(), parts[i].c_str(), 0666) != 0 && errno != EEXIST) {
      return Error::FromErrno(errno, "zip: mkdir " + parts[i]);
    }
    Fd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Error::FromErrno(errno, "zip: open directory " + parts[i]);
    cur = std::move(next);
  }
  return cur;
}

Error extractFile(zip_t* za, const Entry& e, int destFd) {
  auto dir = openDirs(destFd, e.parts, e.parts.size() - 1);
  if (!dir) return dir.Err();
  const std::string& base = e.parts.back();
  static std::atomic<unsigned> counter{0};
  const std::string tmp =
      "." + base + ".unzip-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  Fd out(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  e.mode));
  if (!out) return Error::FromErrno(errno, "zip: create " + base);
  Error err;
  zip_file_t* zf = zip_fopen_index(za, e.index, 0);
  if (zf == nullptr) {
    err = Error::Make(std::string("zip: open entry ") + base + ": " + zip_strerror(za));
  } else {
    // Not zeroed: zip_fread overwrites what it returns, and a fresh heap
    // block of this size per file cost more than the unpacking itself.
    char buf[65536];
    for (;;) {
      const zip_int64_t n = zip_fread(zf, buf, sizeof buf);
      if (n < 0) {
        err = Error::Make(std::string("zip: read entry ") + base + ": " + zip_file_strerror(zf));
        break;
      }
      if (n == 0) break;
      if (auto w = WriteAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
        err = w.WithContext("zip: write " + base);
        break;
      }
    }
    zip_fclose(zf);
  }
  if (!err && ::fsync(out.get()) != 0) err = Error::FromErrno(errno, "zip: sync " + base);
  out.reset();
  if (!err && ::renameat(dir->get(), tmp.c_str(), dir->get(), base.c_str()) != 0) {
    err = Error::FromErrno(errno, "zip: replace " + base);
  }
  if (err) ::unlinkat(dir->get(), tmp.c_str(), 0);
  return err;
}

}  // namespace

Result<DownloadAddress> ParseDownloadAddress(const std::string& address) {
  DownloadAddress out;
  std::string rest = address;
  bool haveSum = false, haveArchive = false;
  // The instructions are the trailing parameters; the URL keeps its own query.
  for (;;) {
    const auto pos = rest.find_last_of("?&");
    if (pos == std::string::npos) break;
    const std::string param = rest.substr(pos + 1);
    if (!haveSum && param.starts_with("checksum=")) {
      const std::string value = param.substr(9);
      const auto colon = value.find(':');
      if (colon == std::string::npos || value.substr(0, colon) != "md5") {
        return Error::Make("download: unsupported checksum " + value);
      }
      out.md5 = ToLowerAscii(value.substr(colon + 1));
      if (out.md5.size() != 32 || !isHex(out.md5)) {
        return Error::Make("download: invalid md5 checksum \"" + out.md5 + "\"");
      }
      haveSum = true;
    } else if (!haveArchive && param.starts_with("archive=")) {
      out.archive = param.substr(8);
      haveArchive = true;
    } else {
      break;
    }
    rest.resize(pos);
  }
  if (!haveSum) return Error::Make("download: no checksum in the address");
  if (out.archive != "zip")
    return Error::Make("download: unsupported archive \"" + out.archive + "\"");
  if (!rest.starts_with("http://") && !rest.starts_with("https://")) {
    return Error::Make("download: unsupported URL " + rest);
  }
  out.url = rest;
  return out;
}

Error UnpackZip(int fd, const std::string& destDir) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return Error::FromErrno(errno, "zip: seek");
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Error::FromErrno(errno, "zip: dup");
  int zerr = 0;
  zip_t* za = zip_fdopen(own, ZIP_CHECKCONS, &zerr);
  if (za == nullptr) {
    ::close(own);
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error e = Error::Make(std::string("zip: not a valid archive: ") + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return e;
  }
  struct Closer {
    zip_t* za;
    ~Closer() { zip_discard(za); }
  } closer{za};

  // Check every entry before writing anything.
  std::vector<Entry> entries;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    Entry e;
    e.index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za, e.index, ZIP_FL_ENC_RAW);
    if (name == nullptr) return Error::Make(std::string("zip: ") + zip_strerror(za));
    if (auto err = entryParts(name, e.parts, e.isDir)) return err;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, e.index, 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      const auto mode = static_cast<mode_t>(attr >> 16);
      if (S_ISLNK(mode)) return Error::Make(std::string("zip: symbolic link entry ") + name);
      if (S_ISDIR(mode)) e.isDir = true;
      if ((mode & 0777) != 0) e.mode = mode & 0777;
    }
    if (!e.isDir && e.parts.empty()) return Error::Make(std::string("zip: bad entry ") + name);
    entries.push_back(std::move(e));
  }

  if (auto e = MakeDirs(destDir, 0666)) return e.WithContext("zip");
  Fd dest(::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest) return Error::FromErrno(errno, "zip: open " + destDir);
  for (const auto& e : entries) {
    if (e.isDir) {
      auto d = openDirs(dest.get(), e.parts, e.parts.size());
      if (!d) return d.Err();
      continue;
    }
    if (auto err = extractFile(za, e, dest.get())) return err;
  }
  return {};
}

std::unique_ptr<Downloader> NewCurlDownloader(DownloadLimits limits) {
  return std::make_unique<CurlDownloader>(std::move(limits));
}

Downloader& DefaultDownloader() {
  std::lock_guard lk(gDownloaderMu);
  if (!gDownloader) gDownloader = NewCurlDownloader(gLimits);
  return *gDownloader;
}

void SetDownloader(std::unique_ptr<Downloader> d) {
  std::lock_guard lk(gDownloaderMu);
  gReplaced = d != nullptr;
  gDownloader = std::move(d);
}

void SetDefaultDownloadLimits(DownloadLimits limits) {
  std::lock_guard lk(gDownloaderMu);
  gLimits = std::move(limits);
  if (!gReplaced) gDownloader.reset();
}

}  // namespace agent::platform
