#include "platform/downloader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

// The kernel's name for the thread a SIGEV_THREAD_ID timer signals; glibc
// before 2.41 has the field but not the name.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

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

// ---- fetching ----

// update-ca-certificates keeps the same set as hashed links in this directory
// and as the bundle file.
constexpr const char* kSystemCaDir = "/etc/ssl/certs";
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr int kMaxRedirects = 10;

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

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// One request's target, split from an http or https URL.
struct Target {
  bool tls = false;
  std::string host;  // as connected to: no brackets around an IPv6 address
  int port = 0;
  std::string authority;       // host[:port] as written, for the Host header
  std::string path;            // path and query, without the fragment
  std::string user, password;  // from user:password@, percent-decoded
  bool SameServer(const Target& o) const {
    return tls == o.tls && port == o.port && EqualFold(host, o.host);
  }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<Target> splitUrl(const std::string& url) {
  // Spaces and control characters would change the request line itself.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return Error::Make("unsupported URL " + url);
  }
  Target t;
  std::string_view rest = url;
  if (startsWithNoCase(rest, "https://")) {
    t.tls = true;
    rest.remove_prefix(8);
  } else if (startsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else {
    return Error::Make("unsupported URL " + url);
  }
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    t.user = percentDecoded(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) t.password = percentDecoded(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Error::Make("unsupported URL " + url);
    t.host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error::Make("unsupported URL " + url);
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return Error::Make("no host in URL " + url);
  t.port = t.tls ? 443 : 80;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
      return Error::Make("bad port in URL " + url);
    }
    t.port = std::stoi(std::string(port));
  }
  t.authority = authority;
  path = path.substr(0, path.find('#'));
  t.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  return t;
}

// "/a/./b/../c?q" is "/a/c?q", as a browser resolves it.
std::string withoutDotSegments(const std::string& target) {
  const auto queryAt = std::min(target.find_first_of("?#"), target.size());
  std::vector<std::string_view> kept;
  std::string_view path(target.data(), queryAt);
  bool trailing = false;
  while (!path.empty()) {
    const auto slash = path.find('/', 1);
    std::string_view part = path.substr(1, slash == std::string_view::npos ? slash : slash - 1);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash);
    trailing = part == "." || part == "..";
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (part != ".") {
      kept.push_back(part);
    }
  }
  std::string out;
  for (auto part : kept) out.append("/").append(part);
  if (out.empty() || trailing) out += '/';
  return out + target.substr(queryAt);
}

// Where a redirect leads, from the URL that gave it.
Result<std::string> resolveLocation(const std::string& from, const std::string& location) {
  if (startsWithNoCase(location, "http://") || startsWithNoCase(location, "https://")) {
    return location;
  }
  const auto colon = location.find(':');
  if (colon != std::string::npos && location.find_first_of("/?#") > colon) {
    return Error::Make("redirect to an unsupported URL " + location);
  }
  const std::string scheme = from.substr(0, from.find("://") + 3);
  if (location.starts_with("//")) return scheme.substr(0, scheme.size() - 2) + location;
  const auto hostEnd = from.find_first_of("/?#", scheme.size());
  const std::string origin = from.substr(0, hostEnd);
  std::string path = hostEnd == std::string::npos ? "/" : from.substr(hostEnd);
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with('?')) return origin + path + location;
  if (!location.starts_with('/'))
    path = path.substr(0, path.rfind('/') + 1) + location;
  else
    path = location;
  return origin + withoutDotSegments(path);
}

// Ends a transfer at its deadline, however it is held (headers trickled a
// byte at a time, a handshake that never completes): httplib has no limit on
// a whole transfer. A one-shot timer signals the downloading thread itself,
// and the handler shuts down the socket in use, which ends whatever httplib
// waits in at once. No thread is started for it: a thread a download cost
// more CPU than the rest of a small download's own work.
//
// The handler knows the socket through a duplicate descriptor of the
// downloader's own, so the number it shuts down can never be one that
// httplib closed and another thread opened since.
thread_local volatile sig_atomic_t tDeadlineSocket = -1;
thread_local volatile sig_atomic_t tDeadlinePassed = 0;

extern "C" void onDeadline(int) {
  const int saved = errno;
  tDeadlinePassed = 1;
  const int sock = tDeadlineSocket;
  if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
  errno = saved;
}

// The signal, its handler installed once; or minus the reason it could not be.
int deadlineSignal() {
  static const int signo = [] {
    const int s = SIGRTMIN + 4;
    struct sigaction sa {};
    sa.sa_handler = onDeadline;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(s, &sa, nullptr) == 0 ? s : -errno;
  }();
  return signo;
}

// After the deadline the signal comes again at this pace while the download
// lasts: a socket still connecting when it is shut down would carry on, and
// the next signal ends it.
constexpr long kDeadlineRepeatNs = 100'000'000;

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds total) {
    tDeadlineSocket = -1;
    const int signo = deadlineSignal();
    if (signo < 0) {
      startErrno_ = -signo;
      return;
    }
    // A thread that blocks the signal would never see its deadline.
    sigset_t sig;
    sigemptyset(&sig);
    sigaddset(&sig, signo);
    sigset_t was;
    if (::pthread_sigmask(SIG_UNBLOCK, &sig, &was) == 0 && sigismember(&was, signo) == 1) {
      restoreMask_ = true;
      mask_ = sig;
    }
    // Only once the signal is let in: an old one still pending is not this
    // download's.
    tDeadlinePassed = 0;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = signo;
    ev.sigev_notify_thread_id = static_cast<pid_t>(::gettid());
    if (::timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) {
      startErrno_ = errno;  // no timer left (EAGAIN), say
      return;
    }
    armed_ = true;
    const auto ns = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(total).count());
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    at.it_interval.tv_nsec = kDeadlineRepeatNs;
    if (::timer_settime(timer_, 0, &at, nullptr) != 0) startErrno_ = errno;
  }
  ~Deadline() {
    if (armed_) ::timer_delete(timer_);
    Unwatch();
    if (restoreMask_) ::pthread_sigmask(SIG_BLOCK, &mask_, nullptr);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Why the deadline could not be set (0 when it is).
  int StartErrno() const { return startErrno_; }

  // The socket now in use, before it connects (a shutdown then would do
  // nothing: one opened after the deadline is ended by the next repeat).
  void Watch(int sock) {
    Unwatch();
    watched_ = Fd(::fcntl(sock, F_DUPFD_CLOEXEC, 0));
    if (!watched_) {
      watchErrno_ = errno;  // no descriptor left, say: the caller says so
      return;
    }
    tDeadlineSocket = watched_.get();
  }
  void Unwatch() {
    tDeadlineSocket = -1;
    watched_.reset();
  }
  bool Expired() const { return tDeadlinePassed != 0; }
  // Why a socket could not be watched (0 when every one was).
  int WatchErrno() const { return watchErrno_; }

 private:
  timer_t timer_{};
  bool armed_ = false;
  bool restoreMask_ = false;
  sigset_t mask_{};
  Fd watched_;
  int startErrno_ = 0;
  int watchErrno_ = 0;
};

// A file with no name: it disappears with its descriptor, whatever happens.
Result<Fd> unnamedFile(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string path = dir + "/.download-XXXXXX";
  fd.reset(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return Error::FromErrno(errno, "download: temporary file in " + dir);
  ::unlink(path.c_str());
  return fd;
}

// Where a body goes as it arrives, digested on the way. A small one (most
// scripts) is kept in memory; from the byte that makes it larger, all of it
// goes to an unnamed file in the destination, so a large one never is.
constexpr std::size_t kHeldInMemory = 64 << 10;

struct Sink {
  Sink(const std::string& destDir, std::int64_t cap) : dir(destDir), maxBytes(cap) {
    EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  }

  const std::string& dir;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  std::int64_t maxBytes = 0;
  std::int64_t written = 0;
  std::string held;
  Fd file;
  Error err;

  bool Write(const char* data, std::size_t n) {
    // A body sent without its length is held to the cap as it arrives.
    if (static_cast<std::int64_t>(n) > maxBytes - written) {
      err = Error::Make("body larger than " + std::to_string(maxBytes) + " bytes");
      return false;
    }
    written += static_cast<std::int64_t>(n);
    EVP_DigestUpdate(md.get(), data, n);
    if (!file && held.size() + n <= kHeldInMemory) {
      held.append(data, n);
      return true;
    }
    if (!file) {
      auto f = unnamedFile(dir);
      if (!f) {
        err = f.Err();
        return false;
      }
      file = std::move(*f);
      err = WriteAll(file.get(), held);
      std::string().swap(held);
      if (err) return false;
    }
    err = WriteAll(file.get(), std::string_view(data, n));
    return !err;
  }
};

std::string clientError(httplib::Error e, const httplib::ClientImpl& client, bool tls) {
  switch (e) {
    case httplib::Error::Connection:
      return "could not connect";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Read:
      return "the transfer stalled or was cut short";
    case httplib::Error::Write:
      return "could not send the request";
    case httplib::Error::SSLConnection:
      return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "cannot load the certificate authorities";
    case httplib::Error::SSLServerVerification:
      if (tls) {
        const long v = static_cast<const httplib::SSLClient&>(client).get_openssl_verify_result();
        if (v != X509_V_OK) {
          return std::string("server certificate not trusted: ") + X509_verify_cert_error_string(v);
        }
      }
      return "server certificate does not match the host";
    default:
      return "HTTP client error " + httplib::to_string(e);
  }
}

class HttpDownloader : public Downloader {
 public:
  explicit HttpDownloader(DownloadLimits limits) : limits_(std::move(limits)) {}

  Error Get(const std::string& address, const std::string& destDir) override {
    auto addr = ParseDownloadAddress(address);
    if (!addr) return addr.Err();
    if (auto e = MakeDirs(destDir, 0666)) return e.WithContext("download");
    Sink sink(destDir, limits_.maxBytes);
    std::string got;
    if (auto e = fetch(addr->url, sink, got)) return e;
    if (got != addr->md5) {
      return Error::Make("checksums did not match: expected " + addr->md5 + ", got " + got);
    }
    if (sink.file) return UnpackZip(sink.file.get(), destDir);
    return UnpackZipData(sink.held, destDir);
  }

 private:
  Error fetch(const std::string& url, Sink& sink, std::string& md5) const {
    Deadline deadline(limits_.total);
    if (const int e = deadline.StartErrno()) {
      return Error::WithErrno(
          e, "download " + url + ": cannot watch its deadline: " + std::strerror(e));
    }
    auto first = splitUrl(url);
    if (!first) return first.Err().WithContext("download");
    std::string current = url;
    for (int hop = 0;; ++hop) {
      auto next = request(current, *first, sink, deadline);
      if (!next) return next.Err().WithContext("download " + url);
      if (next->empty()) break;
      if (hop == kMaxRedirects) {
        return Error::Make("download " + url + ": more than " + std::to_string(kMaxRedirects) +
                           " redirects");
      }
      auto to = resolveLocation(current, *next);
      if (!to) return to.Err().WithContext("download " + url);
      current = *to;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sink.md.get(), digest, &len);
    md5 = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
    return {};
  }

  // One request: the body goes to the sink, or a redirect's Location is
  // returned (empty when the body was taken).
  Result<std::string> request(const std::string& url, const Target& first, Sink& sink,
                              Deadline& deadline) const {
    auto target = splitUrl(url);
    if (!target) return target.Err();
    // The address's credentials go to its own server only, not to another
    // a redirect names.
    if (target->user.empty() && target->password.empty() && first.SameServer(*target)) {
      target->user = first.user;
      target->password = first.password;
    }
    std::unique_ptr<httplib::ClientImpl> client;
    if (target->tls) {
      auto tls = std::make_unique<httplib::SSLClient>(target->host, target->port);
      tls->enable_server_certificate_verification(true);
      if (!limits_.caFile.empty()) {
        tls->set_ca_cert_path(limits_.caFile, "");
      } else if (systemCaDir()) {
        // The system's set, looked up by hash: only the certificates a chain
        // needs are read, where the bundle file is parsed whole at each
        // download (every authority, most of an HTTPS download's CPU).
        tls->set_ca_cert_path("", kSystemCaDir);
      } else {
        tls->set_ca_cert_path(kSystemCaBundle, "");
      }
      client = std::move(tls);
    } else {
      client = std::make_unique<httplib::ClientImpl>(target->host, target->port);
    }
    if (!target->user.empty() || !target->password.empty()) {
      client->set_basic_auth(target->user, target->password);
    }
    client->set_keep_alive(false);
    client->set_follow_location(false);  // followed here, HTTP and HTTPS only
    client->set_url_encode(false);       // the path goes out as written
    client->set_decompress(false);       // the checksum is of the bytes sent
    client->set_connection_timeout(limits_.connect);
    client->set_read_timeout(limits_.lowSpeedTime);
    client->set_write_timeout(limits_.lowSpeedTime);
    bool opened = false;
    client->set_socket_options([&opened, &deadline](int sock) {
      opened = true;
      ::fcntl(sock, F_SETFD, FD_CLOEXEC);
      deadline.Watch(sock);
    });

    int status = 0;
    std::string location;
    Error refused;
    const httplib::Headers headers = {{"Host", target->authority}, {"Accept-Encoding", "identity"}};
    auto onResponse = [&](const httplib::Response& r) {
      status = r.status;
      if (status >= 300 && status <= 399 && r.has_header("Location")) {
        location = r.get_header_value("Location");
        return false;
      }
      if (status < 200 || status > 299) return false;
      if (r.has_header("Content-Length")) {
        const std::string& length = r.get_header_value("Content-Length");
        if (length.size() > 18 || std::stoll("0" + length) > sink.maxBytes) {
          refused = Error::Make("body of " + length + " bytes is over the size limit of " +
                                std::to_string(sink.maxBytes));
          return false;
        }
      }
      return true;
    };
    auto onBody = [&](const char* data, std::size_t n) { return sink.Write(data, n); };

    if (deadline.Expired()) return Error::Make(timedOut());
    const httplib::Result res = client->Get(target->path, headers, onResponse, onBody);
    deadline.Unwatch();
    if (const int e = deadline.WatchErrno()) {
      return Error::WithErrno(e, std::string("cannot watch the deadline: ") + std::strerror(e));
    }

    if (!location.empty()) return location;
    if (refused) return refused;
    if (sink.err) return sink.err;
    if (status != 0 && (status < 200 || status > 299)) {
      return Error::Make("bad response code: " + std::to_string(status));
    }
    if (deadline.Expired()) return Error::Make(timedOut());
    if (res.error() != httplib::Error::Success) {
      std::string why = clientError(res.error(), *client, target->tls);
      if (res.error() == httplib::Error::Connection && !opened) {
        // No socket was opened: the system's reason (no descriptor left,
        // say) is what the reader needs.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) {
          const int e = errno;
          return Error::WithErrno(e, why + ": " + std::strerror(e));
        }
        ::close(probe);
        why = "could not resolve or connect to " + target->host;
      }
      return Error::Make(why);
    }
    return std::string();
  }

  std::string timedOut() const {
    return "timed out after " + std::to_string(limits_.total.count()) + " ms";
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

// The permission bits a file created now with a mode gets, the umask read
// once per archive and only if a file may be kept. It is read from the
// kernel's status of the process: setting it to learn it would change it for
// a moment for every thread.
class CreatedMode {
 public:
  std::optional<mode_t> Of(mode_t mode) {
    if (!read_) {
      read_ = true;
      mask_ = readUmask();
    }
    if (!mask_) return std::nullopt;
    return mode & ~*mask_ & 07777;
  }

 private:
  static std::optional<mode_t> readUmask() {
    auto status = ReadFile("/proc/self/status");
    if (!status) return std::nullopt;
    const auto at = status->find("\nUmask:\t");
    if (at == std::string::npos) return std::nullopt;
    const char* first = status->data() + at + 8;
    unsigned mask = 0;
    const auto [end, ec] = std::from_chars(first, status->data() + status->size(), mask, 8);
    if (ec != std::errc() || end == first) return std::nullopt;
    return static_cast<mode_t>(mask);
  }

  bool read_ = false;
  std::optional<mode_t> mask_;
};

bool readFull(int fd, char* into, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, into, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// What a file at base must be for the entry to be kept there: a regular
// file with no other name, owned as a new file would be (the directory's
// group in a set-group-id directory), of the entry's size, with no extended
// attributes (an access list, capabilities, a label) that a new file would
// not have, in a directory without a default access list (which would give a
// new file another mode than the umask does).
bool keepable(const struct stat& st, const struct stat& dir, zip_uint64_t size) {
  const gid_t group = (dir.st_mode & S_ISGID) != 0 ? dir.st_gid : ::getegid();
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
         st.st_gid == group && static_cast<zip_uint64_t>(st.st_size) == size;
}

// True when base already holds exactly the entry's bytes, as a file a new one
// could be taken for (keepable); it is then given the mode a new file would
// get and its data synced. Writing it again would change nothing more on
// disk but cost a new file, its data written and a rename (the same script
// sent again, a version deployed again). Any doubt (an error, another kind of
// file, a damaged entry) says false, and the entry is written as usual.
bool alreadyThere(zip_t* za, const Entry& e, int dirFd, const std::string& base,
                  CreatedMode& created) {
  zip_stat_t zs;
  if (zip_stat_index(za, e.index, 0, &zs) != 0 || (zs.valid & ZIP_STAT_SIZE) == 0) return false;
  struct stat dir {};
  if (::fstat(dirFd, &dir) != 0 || ::fgetxattr(dirFd, "system.posix_acl_default", nullptr, 0) >= 0)
    return false;
  // Looked at before it is opened: opening a device or a FIFO may do something.
  struct stat named {};
  if (::fstatat(dirFd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !keepable(named, dir, zs.size)) {
    return false;
  }
  const auto mode = created.Of(e.mode);
  if (!mode) return false;
  Fd cur(::openat(dirFd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!cur || ::fstat(cur.get(), &opened) != 0 || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev || !keepable(opened, dir, zs.size) ||
      ::flistxattr(cur.get(), nullptr, 0) != 0) {
    return false;
  }
  zip_file_t* zf = zip_fopen_index(za, e.index, 0);
  if (zf == nullptr) return false;
  bool same = true;
  char want[16384], have[sizeof want];
  for (;;) {
    // The entry's checksum is verified as its end is read: a damaged entry
    // fails here, and again with its reason when written.
    const zip_int64_t n = zip_fread(zf, want, sizeof want);
    if (n <= 0) {
      same = n == 0 && ::read(cur.get(), have, 1) == 0;  // nothing after the entry's bytes
      break;
    }
    const auto len = static_cast<std::size_t>(n);
    if (!readFull(cur.get(), have, len) || std::memcmp(want, have, len) != 0) {
      same = false;
      break;
    }
  }
  zip_fclose(zf);
  if (same && (opened.st_mode & 07777) != *mode) same = ::fchmod(cur.get(), *mode) == 0;
  // The bytes may have been written by someone who did not sync them; a
  // synced file costs only the device's flush here.
  return same && ::fdatasync(cur.get()) == 0;
}

Error extractFile(zip_t* za, const Entry& e, int destFd, CreatedMode& created) {
  auto dir = openDirs(destFd, e.parts, e.parts.size() - 1);
  if (!dir) return dir.Err();
  const std::string& base = e.parts.back();
  if (alreadyThere(za, e, dir->get(), base, created)) return {};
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

Error notAnArchive(zip_error_t* ze) {
  return Error::Make(std::string("zip: not a valid archive: ") + zip_error_strerror(ze));
}

// Unpacks an opened archive, and discards it.
Error unpackOpened(zip_t* za, const std::string& destDir) {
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
  CreatedMode created;
  for (const auto& e : entries) {
    if (e.isDir) {
      auto d = openDirs(dest.get(), e.parts, e.parts.size());
      if (!d) return d.Err();
      continue;
    }
    if (auto err = extractFile(za, e, dest.get(), created)) return err;
  }
  return {};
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
    Error e = notAnArchive(&ze);
    zip_error_fini(&ze);
    return e;
  }
  return unpackOpened(za, destDir);
}

Error UnpackZipData(std::string_view data, const std::string& destDir) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  zip_t* za = src == nullptr ? nullptr : zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &ze);
  if (za == nullptr) {
    if (src != nullptr) zip_source_free(src);
    Error e = notAnArchive(&ze);
    zip_error_fini(&ze);
    return e;
  }
  zip_error_fini(&ze);
  return unpackOpened(za, destDir);
}

std::unique_ptr<Downloader> NewHttpDownloader(DownloadLimits limits) {
  return std::make_unique<HttpDownloader>(std::move(limits));
}

Downloader& DefaultDownloader() {
  std::lock_guard lk(gDownloaderMu);
  if (!gDownloader) gDownloader = NewHttpDownloader(gLimits);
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
