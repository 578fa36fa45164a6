// Unix stream sockets: connect, listen, accept, peer credentials and a
// bounded read of one message. Every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace agent::platform {

Result<Fd> UnixConnect(const std::string& path);
// Binds and listens at path; the caller removes a stale file first if it wants to.
Result<Fd> UnixListen(const std::string& path, int backlog = 128);
// What stood at a socket path before it was cleared.
struct ClearedPath {
  std::string kind;     // "" when nothing was there, else "socket", "file", "directory", ...
  std::string movedTo;  // where a directory with content went
};
// Makes room at path for binding, never following a link: anything that is not
// a directory is removed (a link itself, not its target), an empty directory
// too, and a directory with content is moved aside to a fresh name beside it.
Result<ClearedPath> ClearSocketPath(const std::string& path);

// accept4 with SOCK_CLOEXEC, retried on EINTR.
Result<Fd> UnixAccept(int listenFd);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// SO_PEERCRED of a connected socket.
Result<PeerCredentials> PeerCredentialsOf(int fd);

// Reads until the peer closes, `max` bytes have arrived or `deadline` has
// passed, whichever comes first: the kernel may split one large write into
// several pieces. End of stream before any byte and a peer that stays silent
// are errors; what arrived before the deadline is returned. With `complete`
// given, reading also stops as soon as it says the bytes so far are whole, so
// a peer that keeps the connection open after its message holds nobody.
Result<std::string> ReadMessage(int fd, std::size_t max, std::chrono::milliseconds deadline,
                                const std::function<bool(std::string_view)>& complete = {});

// Writes all of data without raising SIGPIPE.
Error SendAll(int fd, std::string_view data);

}  // namespace agent::platform
