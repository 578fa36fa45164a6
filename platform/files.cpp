#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/digest.hpp"

namespace agent::platform {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}
Fd::~Fd() { reset(); }
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::FromErrno(errno, "open " + path);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

static Error writeWithFlags(const std::string& path, std::string_view data, mode_t mode,
                            int flags) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode));
  if (!fd) return Error::FromErrno(errno, "open " + path);
  if (auto e = WriteAll(fd.get(), data)) return e.WithContext(path);
  if (::close(fd.release()) != 0) return Error::FromErrno(errno, "close " + path);
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeWithFlags(path, data, mode, O_TRUNC);
}

Error AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeWithFlags(path, data, mode, O_APPEND);
}

Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode, bool durable) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // O_EXCL with a random name: another user cannot have planted the temporary.
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = path + ".tmp-" + UuidV4().substr(0, 8);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return Error::FromErrno(errno, "open " + tmp);
  }
  if (!fd) return Error::FromErrno(EEXIST, "open " + tmp);
  Error err = WriteAll(fd.get(), data);
  if (!err && durable && ::fsync(fd.get()) != 0) err = Error::FromErrno(errno, "fsync " + tmp);
  if (!err && ::close(fd.release()) != 0) err = Error::FromErrno(errno, "close " + tmp);
  if (!err) err = RenameFile(tmp, path);
  if (err) {
    ::unlink(tmp.c_str());
    return err.WithContext(path);
  }
  if (durable) {
    // The rename itself is durable only once the directory is.
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d && ::fsync(d.get()) != 0) return Error::FromErrno(errno, "fsync " + dir);
  }
  return {};
}

Error MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Error::FromErrno(errno, "mkdir " + path);
  return {};
}

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (IsDir(path)) return {};  // the common case, in one look-up
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::FromErrno(errno, "mkdir " + part);
    }
  }
  if (!IsDir(path)) return Error::Make("mkdir " + path + ": not a directory");
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error::FromErrno(errno, "rename " + from + " " + to);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove " + path);
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  return static_cast<std::int64_t>(st.st_size);
}

Error Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Error::FromErrno(errno, "chmod " + path);
  return {};
}

namespace {
Error notRegular(const std::string& path, mode_t mode) {
  const char* what = S_ISDIR(mode)    ? "a directory"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "not a regular file";
  return Error::Make(path + ": " + what + ", not a regular file");
}
}  // namespace

Error CheckRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  return {};
}

Result<Fd> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer. It has no effect
  // on reading a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Error::FromErrno(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  return fd;
}

Error ChmodRegularFile(const std::string& path, mode_t mode) {
  auto fd = OpenRegularFile(path);
  if (!fd) return fd.Err();
  if (::fchmod(fd->get(), mode) != 0) return Error::FromErrno(errno, "chmod " + path);
  return {};
}

}  // namespace agent::platform
