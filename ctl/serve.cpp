#include "ctl/serve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <list>
#include <thread>

#include "platform/task.hpp"

namespace agent::ctl {

using platform::Error;
using Clock = std::chrono::steady_clock;

namespace {

// A client that sends no request within this long is dropped; it holds no
// thread, so it delays nobody else meanwhile.
constexpr auto kIdle = std::chrono::seconds(30);
constexpr std::size_t kMaxRequest = 8192;

struct Conn {
  int fd = -1;
  std::string in;
  std::string head;  // response header, then the body when it is the archive
  const std::string* body = nullptr;
  std::size_t sent = 0;  // bytes of head + body written
  bool archive = false;
  Clock::time_point last = Clock::now();
};

}  // namespace

struct ArchiveServer::Impl {
  Archive archive;
  std::string path;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<std::int64_t> served{0};
  std::atomic<std::int64_t> busy{0};
  std::list<Conn> conns;

  void close(std::list<Conn>::iterator& it) {
    if (it->archive) --busy;
    ::close(it->fd);
    it = conns.erase(it);
  }

  // The request is read whole (headers only: GET has no body), then answered once.
  void request(Conn& c) {
    const auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const std::string line = c.in.substr(0, c.in.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    std::string method = line.substr(0, sp1);
    std::string target = sp1 == std::string::npos
                             ? ""
                             : line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    if ((method == "GET" || method == "HEAD") && target == path) {
      c.head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
               std::to_string(archive.bytes.size()) + "\r\nConnection: close\r\n\r\n";
      if (method == "GET") {
        c.body = &archive.bytes;
        c.archive = true;
        ++busy;
      }
    } else {
      c.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
  }

  // false when the connection is done with (answered whole, or gone).
  bool write(Conn& c) {
    const std::size_t total = c.head.size() + (c.body ? c.body->size() : 0);
    while (c.sent < total) {
      const bool inHead = c.sent < c.head.size();
      const char* p = inHead ? c.head.data() + c.sent : c.body->data() + (c.sent - c.head.size());
      const std::size_t n = inHead ? c.head.size() - c.sent : total - c.sent;
      const ssize_t w = ::send(c.fd, p, n, MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.sent += static_cast<std::size_t>(w);
      c.last = Clock::now();
    }
    if (c.archive) {
      ++served;
      --busy;
      c.archive = false;
    }
    return false;
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      for (const Conn& c : conns) {
        fds.push_back({c.fd, static_cast<short>(c.head.empty() ? POLLIN : POLLOUT), 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          Conn c;
          c.fd = fd;
          conns.push_back(std::move(c));
        }
      }
      std::size_t i = 2;
      const auto now = Clock::now();
      for (auto it = conns.begin(); it != conns.end(); ++i) {
        Conn& c = *it;
        const short ev = i < fds.size() && fds[i].fd == c.fd ? fds[i].revents : 0;
        bool keep = true;
        if (c.head.empty() && (ev & (POLLIN | POLLHUP | POLLERR))) {
          char buf[2048];
          const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
          if (r <= 0) {
            keep = r < 0 && (errno == EAGAIN || errno == EINTR);
          } else {
            c.in.append(buf, static_cast<std::size_t>(r));
            c.last = now;
            if (c.in.size() > kMaxRequest) {
              keep = false;
            } else {
              request(c);
            }
          }
        }
        if (keep && !c.head.empty()) keep = (ev & POLLERR) == 0 && write(c);
        if (keep && now - c.last > kIdle) keep = false;
        if (keep) {
          ++it;
        } else {
          close(it);
        }
      }
    }
  }
};

Error SplitHostPort(const std::string& hostPort, std::string& host, int& port) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0) return Error::Make("expected HOST:PORT");
  host = hostPort.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string p = hostPort.substr(colon + 1);
  const auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || port < 1 ||
      port > 65535) {
    return Error::Make("bad port in \"" + hostPort + "\"");
  }
  return {};
}

platform::Result<std::unique_ptr<ArchiveServer>> ArchiveServer::Start(const std::string& hostPort,
                                                                      const std::string& taskId,
                                                                      Archive archive) {
  std::string host;
  int port = 0;
  if (auto e = SplitHostPort(hostPort, host, port)) return e.WithContext("--serve");
  // The address goes into the task: it must be one the boxes can reach.
  if (host == "0.0.0.0" || host == "::" || host == "*") {
    return Error::Make("--serve needs the address the boxes reach, not " + host);
  }
  const Error cannot = Error::Make("cannot listen on " + hostPort + " to serve the archive");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return cannot;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Not SO_REUSEPORT: a second server on the port would silently take
    // half the fleet's downloads.
    const int yes = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // A fleet fetching at once must not overflow the backlog and wait out SYN retries.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return cannot;
  std::unique_ptr<ArchiveServer> s(new ArchiveServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& impl = *s->impl_;
  impl.listener = fd;
  impl.archive = std::move(archive);
  impl.path = "/" + taskId + "/" + impl.archive.name;
  if (::pipe2(impl.wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return cannot;
  }
  const bool v6 = host.find(':') != std::string::npos;
  s->url_ = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + impl.path;
  impl.thread = platform::Start("serve", [&impl] { impl.loop(); });
  return s;
}

std::int64_t ArchiveServer::Served() const { return impl_->served.load(); }
std::int64_t ArchiveServer::Busy() const { return impl_->busy.load(); }

ArchiveServer::~ArchiveServer() {
  if (!impl_) return;
  const char x = 0;
  (void)!::write(impl_->wake[1], &x, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  for (auto it = impl_->conns.begin(); it != impl_->conns.end();) impl_->close(it);
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

}  // namespace agent::ctl
