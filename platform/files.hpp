// Whole-file helpers with explicit permission bits (applied before the umask).
// Every descriptor is opened close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::platform {

Result<std::string> ReadFile(const std::string& path);
// Creates or truncates path with mode, then writes data whole.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0666);
Error AppendFile(const std::string& path, std::string_view data, mode_t mode = 0666);
// Writes data to a new file in path's directory and renames it over path, so
// readers see the old or the new content whole and a link planted at path is
// replaced, never followed. With durable, the data and the rename reach the
// disk before it returns.
Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode = 0666,
                  bool durable = false);
// One level only: a missing parent is not created.
Error MakeDir(const std::string& path, mode_t mode = 0666);
Error MakeDirs(const std::string& path, mode_t mode = 0777);
Error RenameFile(const std::string& from, const std::string& to);
Error RemoveFile(const std::string& path);
bool FileExists(const std::string& path);
bool IsDir(const std::string& path);
Result<std::int64_t> FileSize(const std::string& path);
Error Chmod(const std::string& path, mode_t mode);

// Writes all of data to fd, retrying short writes and EINTR.
Error WriteAll(int fd, std::string_view data);

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Success only for a regular file (symbolic links followed). A FIFO, a device
// or a directory is an error: reading one may block or never end.
Error CheckRegularFile(const std::string& path);
// Chmod of a regular file only, on the descriptor that was checked.
Error ChmodRegularFile(const std::string& path, mode_t mode);
// Opens a regular file for reading without ever blocking on the open (a FIFO
// or a device is refused, not waited on).
Result<Fd> OpenRegularFile(const std::string& path);

}  // namespace agent::platform
