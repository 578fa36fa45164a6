#include "platform/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/digest.hpp"

namespace agent::platform {
namespace {

Error addressOf(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return Error::Make("unix socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return {};
}

Result<Fd> newSocket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::FromErrno(errno, "socket");
  return fd;
}

}  // namespace

Result<Fd> UnixConnect(const std::string& path) {
  sockaddr_un addr;
  if (auto e = addressOf(path, addr)) return e;
  auto fd = newSocket();
  if (!fd) return fd.Err();
  int rc;
  do {
    rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::FromErrno(errno, "dial unix " + path);
  return std::move(*fd);
}

Result<Fd> UnixListen(const std::string& path, int backlog) {
  sockaddr_un addr;
  if (auto e = addressOf(path, addr)) return e;
  auto fd = newSocket();
  if (!fd) return fd.Err();
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Error::FromErrno(errno, "listen unix " + path);
  if (::listen(fd->get(), backlog) != 0) return Error::FromErrno(errno, "listen unix " + path);
  return std::move(*fd);
}

Result<ClearedPath> ClearSocketPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ClearedPath{};
    return Error::FromErrno(errno, "lstat " + path);
  }
  ClearedPath out;
  switch (st.st_mode & S_IFMT) {
    case S_IFSOCK:
      out.kind = "socket";
      break;
    case S_IFREG:
      out.kind = "file";
      break;
    case S_IFDIR:
      out.kind = "directory";
      break;
    case S_IFLNK:
      out.kind = "symbolic link";
      break;
    case S_IFIFO:
      out.kind = "fifo";
      break;
    default:
      out.kind = "device";
      break;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Error::FromErrno(errno, "remove " + path);
    return out;
  }
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return out;
  if (errno != ENOTEMPTY && errno != EEXIST) return Error::FromErrno(errno, "remove " + path);
  // Someone else's tree is not ours to walk and delete: it goes aside whole,
  // under a name nothing holds (never over another directory).
  const std::string aside = path + "." + UuidV4().substr(0, 8);
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
    return Error::FromErrno(errno, "move " + path + " aside");
  out.movedTo = aside;
  return out;
}

Result<Fd> UnixAccept(int listenFd) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return Error::FromErrno(errno, "accept");
  }
}

Result<PeerCredentials> PeerCredentialsOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Error::FromErrno(errno, "getsockopt SO_PEERCRED");
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Result<std::string> ReadMessage(int fd, std::size_t max, std::chrono::milliseconds deadline,
                                const std::function<bool(std::string_view)>& complete) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // A reading thread reuses its buffer: a fresh zeroed one of the largest
  // message size per connection costs more than the message itself.
  thread_local std::vector<char> buf;
  if (buf.size() < max) buf.resize(max);
  std::size_t got = 0;
  bool closed = false;
  while (got < max && !closed) {
    // Most peers have written and closed before we look: read first, and
    // wait only when nothing is there yet.
    const ssize_t n = ::recv(fd, buf.data() + got, max - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      if (complete && complete(std::string_view(buf.data(), got))) break;
      continue;
    }
    if (n == 0) {
      closed = true;  // the peer closed: the message is complete
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(errno, "read unix");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return Error::FromErrno(errno, "read unix");
    if (rc == 0) break;
  }
  if (got == 0) return Error::Make(closed ? "EOF" : "read unix: i/o timeout");
  return std::string(buf.data(), got);
}

Error SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write unix");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace agent::platform
