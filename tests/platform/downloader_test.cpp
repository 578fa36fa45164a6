#include "platform/downloader.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_server.hpp"

namespace agent::platform {
namespace {

using testsupport::HttpServer;
using testsupport::MakeZip;
using testsupport::TempDir;
using testsupport::ZipEntry;

std::string addressOf(const std::string& url, const std::string& md5) {
  return url + "?checksum=md5:" + md5 + "&archive=zip";
}

DownloadLimits limits(std::chrono::seconds stall, const std::string& ca) {
  DownloadLimits l;
  l.lowSpeedTime = stall;
  l.caFile = ca;
  return l;
}

std::string md5Of(const std::string& path) { return Md5HexFile(path).Value(); }

// Every name under dir, relative, sorted.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  if (!IsDir(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DownloaderTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string served = tmp / "served";
  std::string dest = tmp / "dest/business";
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<Downloader> dl = NewHttpDownloader(limits(std::chrono::seconds(2), ""));

  void SetUp() override {
    ASSERT_FALSE(MakeDirs(served));
    server = std::make_unique<HttpServer>(served);
  }
  std::string zip(const std::string& name, const std::vector<ZipEntry>& entries) {
    MakeZip(served + "/" + name, entries);
    return md5Of(served + "/" + name);
  }
};

TEST(DownloadAddress, ParsesTheTrailingInstructionsOnly) {
  const std::string sum = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string address;
    bool ok;
    std::string url;
  } cases[] = {
      {"http://h/a.zip?checksum=md5:" + sum + "&archive=zip", true, "http://h/a.zip"},
      {"https://h/a.zip?x=1&y=2?checksum=md5:" + sum + "&archive=zip", true,
       "https://h/a.zip?x=1&y=2"},
      {"http://h/a.zip?archive=zip&checksum=md5:" + sum, true, "http://h/a.zip"},
      {"http://h/a.zip?archive=zip", false, ""},                               // unchecked
      {"http://h/a.zip?checksum=md5:&archive=zip", false, ""},                 // empty sum
      {"http://h/a.zip?checksum=md5:xyz&archive=zip", false, ""},              // not hex
      {"http://h/a.zip?checksum=sha1:" + sum + "&archive=zip", false, ""},     // other digest
      {"http://h/a.zip?checksum=md5:" + sum, false, ""},                       // no archive
      {"http://h/a.tar?checksum=md5:" + sum + "&archive=tar", false, ""},      // other archive
      {"file:///etc/passwd?checksum=md5:" + sum + "&archive=zip", false, ""},  // not http
  };
  for (const auto& c : cases) {
    auto a = ParseDownloadAddress(c.address);
    ASSERT_EQ(a.Ok(), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(a->url, c.url);
    EXPECT_EQ(a->md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(a->archive, "zip");
  }
}

TEST_F(DownloaderTest, UnpacksIntoANewDirectoryReplacingFilesAndKeepingModes) {
  // Bytes that do not compress, so the archive is larger than what a
  // download keeps in memory and goes to a file on the way.
  std::string blob(200 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& c : blob) c = static_cast<char>(rng());
  const auto sum = zip("a.zip", {{"start.sh", "#!/bin/sh\necho new\n", 0755},
                                 {"conf/", "", 0755},
                                 {"conf/app.json", "{\"a\":1}", 0644},
                                 {"./lib/x.txt", "x", 0600},
                                 {"lib/blob.bin", blob, 0644}});
  ASSERT_GT(std::filesystem::file_size(served + "/a.zip"), 128u * 1024);
  ASSERT_FALSE(dl->Get(addressOf(server->Url("a.zip"), sum), dest).Ok() == false);
  EXPECT_EQ(testsupport::ReadText(dest + "/start.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(testsupport::ReadText(dest + "/conf/app.json"), "{\"a\":1}");
  EXPECT_EQ(testsupport::ReadText(dest + "/lib/x.txt"), "x");
  EXPECT_TRUE(testsupport::ReadText(dest + "/lib/blob.bin") == blob);
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/start.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // A second archive replaces the file of the same name and leaves the rest.
  const auto sum2 = zip("b.zip", {{"start.sh", "#!/bin/sh\necho newer\n", 0755}});
  ASSERT_FALSE(dl->Get(addressOf(server->Url("b.zip"), sum2), dest));
  EXPECT_EQ(testsupport::ReadText(dest + "/start.sh"), "#!/bin/sh\necho newer\n");
  EXPECT_EQ(listing(dest), (std::vector<std::string>{"conf", "conf/app.json", "lib", "lib/blob.bin",
                                                     "lib/x.txt", "start.sh"}));
}

// Each failure leaves the destination exactly as it was: the old file intact,
// no temporary file, nothing outside.
TEST_F(DownloaderTest, FailuresLeaveNothingBehind) {
  const auto good = zip("good.zip", {{"start.sh", "new", 0755}});
  const auto slip = zip("slip.zip", {{"ok.txt", "fine"}, {"../outside.txt", "evil"}});
  const auto deep = zip("deep.zip", {{"a/../../outside.txt", "evil"}});
  const auto abs = zip("abs.zip", {{"/" + (tmp / "outside.txt"), "evil"}});
  const auto link = zip("link.zip", {{"ok.txt", "fine"}, {"ln", tmp.path(), 0777, true}});
  {
    auto bytes = ReadFile(served + "/good.zip").Value();
    ASSERT_FALSE(WriteFile(served + "/cut.zip", bytes.substr(0, bytes.size() - 30)));
  }
  const auto cut = md5Of(served + "/cut.zip");
  struct Case {
    std::string what;
    std::string file;
    std::string sum;
    HttpServer::Fault fault;
  } cases[] = {
      {"server error", "good.zip", good, HttpServer::Fault::Error500},
      {"not found", "missing.zip", good, HttpServer::Fault::None},
      {"wrong checksum", "good.zip", std::string(32, 'a'), HttpServer::Fault::None},
      {"transfer cut short", "good.zip", good, HttpServer::Fault::Truncate},
      {"stalled server", "good.zip", good, HttpServer::Fault::Stall},
      {"truncated archive", "cut.zip", cut, HttpServer::Fault::None},
      {"entry leaving the directory", "slip.zip", slip, HttpServer::Fault::None},
      {"entry climbing through a subdirectory", "deep.zip", deep, HttpServer::Fault::None},
      {"absolute entry", "abs.zip", abs, HttpServer::Fault::None},
      {"symbolic link entry", "link.zip", link, HttpServer::Fault::None},
  };
  ASSERT_FALSE(MakeDirs(dest));
  testsupport::WriteText(dest + "/start.sh", "old");
  for (const auto& c : cases) {
    server->SetFault(c.fault, 1);
    auto err = dl->Get(addressOf(server->Url(c.file), c.sum), dest);
    EXPECT_TRUE(err) << c.what;
    server->SetFault(HttpServer::Fault::None, 0);
    EXPECT_EQ(listing(dest), std::vector<std::string>{"start.sh"}) << c.what;
    EXPECT_EQ(testsupport::ReadText(dest + "/start.sh"), "old") << c.what;
    EXPECT_FALSE(FileExists(tmp / "outside.txt")) << c.what;
    EXPECT_FALSE(FileExists(dest + "/../outside.txt")) << c.what;
  }
}

// A server that trickles bytes never stalls, so only the attempt's deadline
// ends it; a body past the size cap fails whether or not its length was
// announced. Either way nothing is left in the destination.
TEST_F(DownloaderTest, DeadlineAndSizeCapEndAnAttempt) {
  std::mt19937 random(7);  // incompressible, so the archive stays large
  std::string big(256 << 10, '\0');
  for (auto& c : big) c = static_cast<char>(random());
  const auto small = zip("small.zip", {{"run.sh", "#!/bin/sh\n", 0755}});
  const auto large = zip("large.zip", {{"blob", big, 0644}});
  DownloadLimits l;
  l.total = std::chrono::milliseconds(1500);
  l.maxBytes = 64 << 10;
  auto capped = NewHttpDownloader(l);
  struct Case {
    std::string what, file, sum;
    HttpServer::Fault fault;
    std::string error;
  } cases[] = {
      {"trickling server", "small.zip", small, HttpServer::Fault::Trickle, "timed out"},
      {"announced body over the cap", "large.zip", large, HttpServer::Fault::None, "size"},
      {"unannounced body over the cap", "large.zip", large, HttpServer::Fault::Chunked,
       "larger than"},
  };
  for (const auto& c : cases) {
    server->SetFault(c.fault, 1);
    auto err = capped->Get(addressOf(server->Url(c.file), c.sum), dest);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.what << ": " << err.Text();
    EXPECT_EQ(listing(dest), std::vector<std::string>{}) << c.what;
  }
  // Under the limits the same server serves normally, also without a length.
  server->SetFault(HttpServer::Fault::Chunked, 1);
  auto err = capped->Get(addressOf(server->Url("small.zip"), small), dest);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(listing(dest), std::vector<std::string>{"run.sh"});
}

TEST_F(DownloaderTest, ExistingSymlinkInTheDestinationIsNotFollowed) {
  ASSERT_FALSE(MakeDirs(dest));
  ASSERT_FALSE(MakeDirs(tmp / "elsewhere"));
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (dest + "/sub").c_str()), 0);
  const auto sum = zip("a.zip", {{"sub/planted.txt", "evil"}});
  EXPECT_TRUE(dl->Get(addressOf(server->Url("a.zip"), sum), dest));
  EXPECT_FALSE(FileExists(tmp / "elsewhere/planted.txt"));
}

// A file that already holds exactly what the archive has is kept, with the
// mode a new file would get; anything else about it (a byte, a second name,
// a link in its place) has it written anew, and the link's target is not
// touched.
TEST_F(DownloaderTest, AFileAlreadyHoldingTheEntryIsLeftAlone) {
  std::string body(40000, 'a');
  body += "\necho done\n";
  const auto sum = zip("a.zip", {{"run.sh", body, 0755}});
  const std::string dst = dest + "/run.sh", other = tmp / "other";
  std::string flipped = body, last = body;
  flipped[20000] = 'b';  // same size, past the first piece compared
  last.back() = 'x';     // in the last, partial piece
  enum class Kind { File, SecondName, Link };
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    Kind kind;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same", body, 0750, Kind::File, true},
      {"one byte differs", flipped, 0750, Kind::File, false},
      {"the last byte differs", last, 0750, Kind::File, false},
      {"longer", body + "x", 0750, Kind::File, false},
      {"other mode", body, 04755, Kind::File, true},
      {"second name", body, 0600, Kind::SecondName, false},
      {"link to the same bytes", body, 0600, Kind::Link, false},
  };
  const mode_t old = ::umask(027);  // the archive's 0755 becomes 0750
  for (const Case& c : cases) {
    std::filesystem::remove_all(dest);
    std::filesystem::remove(other);
    ASSERT_FALSE(MakeDirs(dest));
    const std::string& planted = c.kind == Kind::Link ? other : dst;
    testsupport::WriteText(planted, c.content);
    ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
    if (c.kind == Kind::SecondName) {
      ASSERT_EQ(::link(dst.c_str(), other.c_str()), 0);
    }
    if (c.kind == Kind::Link) {
      ASSERT_EQ(::symlink(other.c_str(), dst.c_str()), 0);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(dst.c_str(), &before), 0) << c.name;
    ASSERT_FALSE(dl->Get(addressOf(server->Url("a.zip"), sum), dest)) << c.name;
    struct stat after {};
    ASSERT_EQ(::lstat(dst.c_str(), &after), 0) << c.name;
    EXPECT_TRUE(S_ISREG(after.st_mode)) << c.name;
    EXPECT_EQ(after.st_mode & 07777, 0750u) << c.name;
    EXPECT_EQ(after.st_nlink, 1u) << c.name;
    EXPECT_EQ(testsupport::ReadText(dst), body) << c.name;
    EXPECT_EQ(after.st_ino == before.st_ino, c.kept) << c.name;
    EXPECT_EQ(listing(dest), std::vector<std::string>{"run.sh"}) << c.name;  // no temporary left
    if (c.kind != Kind::File) {  // the other name or the link's target untouched
      struct stat kept {};
      ASSERT_EQ(::stat(other.c_str(), &kept), 0) << c.name;
      EXPECT_EQ(kept.st_mode & 07777, 0600u) << c.name;
      EXPECT_EQ(testsupport::ReadText(other), body) << c.name;
    }
  }
  ::umask(old);
}

// A loopback server that answers each connection by hand, for what a real
// server does not do on request: redirects, headers trickled. Keeps every
// request's head.
class RawServer {
 public:
  using Answer = std::function<void(int fd, const std::string& head)>;
  explicit RawServer(Answer answer) : answer_(std::move(answer)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char c;
      while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head);
      }
      answer_(fd, head);
      ::close(fd);
    }
  }
  Answer answer_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

void send(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

std::string redirectTo(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

// Redirects are followed, relative or to another server, up to ten; the
// request goes out as written, asking for the bytes as stored; the address's
// credentials go to its own server only.
TEST_F(DownloaderTest, RedirectsAreFollowedWithinBounds) {
  const auto sum = zip("a.zip", {{"run.sh", "#!/bin/sh\n", 0755}});
  const std::string real = server->Url("a.zip");
  RawServer other([&](int fd, const std::string&) { send(fd, redirectTo(real)); });
  RawServer raw([&](int fd, const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    if (line == "GET /start?x=1&y=%20 HTTP/1.1") return send(fd, redirectTo("../next/./hop"));
    if (line == "GET /next/hop HTTP/1.1") return send(fd, redirectTo(other.Url("/elsewhere")));
    if (line.starts_with("GET /loop")) return send(fd, redirectTo("/loop"));
    if (line.starts_with("GET /ftp")) return send(fd, redirectTo("ftp://127.0.0.1/a.zip"));
    send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });

  std::string url = raw.Url("/start?x=1&y=%20#part");
  url.insert(url.find("//") + 2, "us%20er:p%40ss@");
  auto err = dl->Get(addressOf(url, sum), dest);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(listing(dest), std::vector<std::string>{"run.sh"});
  const auto heads = raw.Heads();
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& head : heads) {
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAuthorization: Basic dXMgZXI6cEBzcw==\r\n"), std::string::npos)
        << head;
  }
  ASSERT_EQ(other.Heads().size(), 1u);
  EXPECT_EQ(other.Heads()[0].find("Authorization"), std::string::npos) << other.Heads()[0];

  struct Case {
    std::string what, url, error;
    std::size_t requests;
  } cases[] = {
      {"redirect loop", raw.Url("/loop"), "more than 10 redirects", 11},
      {"redirect to another scheme", raw.Url("/ftp"), "unsupported URL ftp://", 1},
      // Would split the request line: refused before any request.
      {"space in the URL", raw.Url("/a b"), "unsupported URL", 0},
      {"line break in the URL", raw.Url("/a\r\nX-Evil: 1"), "unsupported URL", 0},
  };
  for (const auto& c : cases) {
    const auto before = raw.Heads().size();
    auto e = dl->Get(addressOf(c.url, sum), tmp / "other");
    ASSERT_TRUE(e) << c.what;
    EXPECT_NE(e.Text().find(c.error), std::string::npos) << c.what << ": " << e.Text();
    EXPECT_EQ(raw.Heads().size() - before, c.requests) << c.what;
    EXPECT_EQ(listing(tmp / "other"), std::vector<std::string>{}) << c.what;
  }
}

// Headers that come a byte at a time never stall a read, so only the
// attempt's deadline ends it.
TEST_F(DownloaderTest, HeadersTrickledAreEndedByTheDeadline) {
  std::atomic<bool> stop{false};
  RawServer raw([&](int fd, const std::string&) {
    send(fd, "HTTP/1.1 200 OK\r\n");
    // Gives up after a while, so a download that ignores its deadline fails
    // the test rather than hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop && std::chrono::steady_clock::now() < until) {
      send(fd, "X");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  DownloadLimits l;
  l.total = std::chrono::milliseconds(1000);
  auto timed = NewHttpDownloader(l);
  auto trickled = [&] {
    const auto started = std::chrono::steady_clock::now();
    auto err = timed->Get(addressOf(raw.Url("/a.zip"), std::string(32, 'a')), dest);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("timed out"), std::string::npos) << err.Text();
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(listing(dest), std::vector<std::string>{});
  };
  // What a download holds (its timer, the socket's watched duplicate) is
  // given back however it ends.
  auto held = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    const std::string timers = testsupport::ReadText("/proc/self/timers");
    return std::pair{n, std::count(timers.begin(), timers.end(), '\n')};
  };
  const auto before = held();
  const auto sum = zip("a.zip", {{"run.sh", "x", 0755}});
  // A download on another thread meanwhile keeps its own deadline.
  std::thread beside([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(timed->Get(addressOf(server->Url("a.zip"), sum), tmp / "beside"));
  });
  trickled();
  beside.join();
  trickled();  // the next download on the same thread has a deadline of its own
  // Also on a thread that blocks every signal, which keeps blocking them after.
  std::thread blocked([&] {
    sigset_t all, after;
    sigfillset(&all);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &all, nullptr), 0);
    trickled();
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) EXPECT_EQ(sigismember(&after, sig), 1) << sig;
  });
  blocked.join();
  stop = true;
  // And a download that completes is not cut off later.
  ASSERT_FALSE(timed->Get(addressOf(server->Url("a.zip"), sum), dest));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_FALSE(timed->Get(addressOf(server->Url("a.zip"), sum), dest));
  EXPECT_EQ(held(), before);
}

// A server that takes the connection and never answers the TLS handshake.
TEST_F(DownloaderTest, AStalledTlsHandshakeIsEndedByTheDeadline) {
  RawServer silent([](int, const std::string&) {});
  DownloadLimits l;
  l.total = std::chrono::milliseconds(500);
  const std::string https = "https://" + silent.Url("/a.zip").substr(7);
  const auto started = std::chrono::steady_clock::now();
  auto err = NewHttpDownloader(l)->Get(addressOf(https, std::string(32, 'a')), dest);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("timed out"), std::string::npos) << err.Text();
  EXPECT_LT(took, std::chrono::seconds(15));  // the handshake's own limit is the 30-s connect
}

// An HTTPS server with a self-signed certificate for "localhost" (cert.pem)
// and the address of an archive it serves.
struct TlsSite {
  TempDir tmp;
  std::unique_ptr<HttpServer> server;
  std::string address;
  TlsSite() {
    EXPECT_FALSE(MakeDirs(tmp / "served"));
    testsupport::MakeSelfSignedCert(tmp.path());
    server = std::make_unique<HttpServer>(tmp / "served", tmp / "cert.pem", tmp / "key.pem");
    MakeZip(tmp / "served/a.zip", {{"run.sh", "x", 0755}});
    address = addressOf(server->Url("a.zip"), Md5HexFile(tmp / "served/a.zip").Value());
  }
};

// Also when the HTTPS address is reached by a redirect from plain HTTP.
TEST(DownloaderTls, CertificateIsVerified) {
  TlsSite site;
  const TempDir& tmp = site.tmp;
  RawServer hop(
      [&](int fd, const std::string&) { send(fd, redirectTo(site.server->Url("a.zip"))); });
  const std::string sum = Md5HexFile(tmp / "served/a.zip").Value();
  for (const std::string& address : {site.address, addressOf(hop.Url("/a.zip"), sum)}) {
    std::filesystem::remove_all(tmp / "dest");
    auto strict = NewHttpDownloader();
    auto err = strict->Get(address, tmp / "dest");
    ASSERT_TRUE(err) << address;
    EXPECT_NE(err.Text().find("certificate"), std::string::npos) << err.Text();
    EXPECT_FALSE(FileExists(tmp / "dest/run.sh"));

    auto trusting = NewHttpDownloader(limits(std::chrono::seconds(60), tmp / "cert.pem"));
    err = trusting->Get(address, tmp / "dest");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(FileExists(tmp / "dest/run.sh")) << address;
  }
}

// The system's set is read from its hash links where they cover the bundle
// file, or from the bundle; each case runs in a child with its own
// /etc/ssl/certs mounted over the real one.
TEST(DownloaderTls, SystemSetIsTrustedByHashLinkOrBundle) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TlsSite site;
  const TempDir& tmp = site.tmp;
  const std::string& address = site.address;
  auto hashOf = [](const std::string& pem) {
    return testsupport::RunProgram({"openssl", "x509", "-hash", "-noout", "-in", pem})
        .out.substr(0, 8);
  };
  const std::string cert = testsupport::ReadText(tmp / "cert.pem");
  const std::string hash = hashOf(tmp / "cert.pem");
  ASSERT_EQ(hash.size(), 8u);
  // Another authority, linked and in the bundle, beside which the site's is
  // appended to the bundle by hand.
  ASSERT_EQ(testsupport::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                                     "-subj", "/CN=other authority", "-keyout", tmp / "other.key",
                                     "-out", tmp / "other.pem"})
                .status,
            0);
  const std::string other = testsupport::ReadText(tmp / "other.pem");
  const std::string otherHash = hashOf(tmp / "other.pem");

  struct Case {
    const char* name;
    bool link, inBundle, otherInBoth, trusted;
  } cases[] = {
      {"hash link, bundle without it", true, false, false, true},
      {"no hash links, bundle with it", false, true, false, true},
      {"appended to the bundle, links for the rest", false, true, true, true},
      {"neither", false, false, true, false},
  };
  for (const auto& c : cases) {
    const std::string certs = tmp / "certs", dest = tmp / "dest";
    std::filesystem::remove_all(certs);
    std::filesystem::remove_all(dest);
    ASSERT_FALSE(MakeDirs(certs));
    testsupport::WriteText(certs + "/ca-certificates.crt",
                           (c.otherInBoth ? other : "") + (c.inBundle ? cert : ""));
    if (c.link) testsupport::WriteText(certs + "/" + hash + ".0", cert);
    if (c.otherInBoth) testsupport::WriteText(certs + "/" + otherHash + ".0", other);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(certs.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(2);
      }
      ::_exit(NewHttpDownloader()->Get(address, dest) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.trusted ? 0 : 1) << c.name;
    EXPECT_EQ(FileExists(dest + "/run.sh"), c.trusted) << c.name;
  }
}

}  // namespace
}  // namespace agent::platform
