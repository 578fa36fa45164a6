#include "platform/proc_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace agent::platform {
namespace {

// The whole content of a small /proc file, read with one descriptor.
bool readProcFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Command lines are bounded by the kernel's argument limit; stop well
    // before anything absurd.
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return true;
}

pid_t parsePid(const char* s) {
  if (*s < '1' || *s > '9') return 0;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*end != '\0' || v <= 0 || v > INT_MAX) return 0;
  return static_cast<pid_t>(v);
}

// The parent id from /proc/PID/stat: the field after the command name, which
// may itself hold blanks and parentheses, so search from the last ')'.
pid_t parentOf(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  const char* p = stat.c_str() + close + 2;  // state letter
  while (*p && *p != ' ') ++p;
  return static_cast<pid_t>(std::strtol(p, nullptr, 10));
}

}  // namespace

std::vector<ProcessInfo> ListProcesses(unsigned fields) {
  std::vector<ProcessInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  std::string buf;
  std::string base;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = parsePid(e->d_name);
    if (pid == 0) continue;
    base.assign("/proc/").append(e->d_name);
    ProcessInfo p;
    p.pid = pid;
    if ((fields & kProcParent) != 0) {
      if (!readProcFile(base + "/stat", buf)) continue;
      p.ppid = parentOf(buf);
    }
    if ((fields & kProcComm) != 0 && readProcFile(base + "/comm", buf)) {
      if (!buf.empty() && buf.back() == '\n') buf.pop_back();
      p.comm = buf;
    }
    if ((fields & kProcCmdline) != 0 && readProcFile(base + "/cmdline", buf)) {
      std::size_t start = 0;
      while (start < buf.size()) {
        auto nul = buf.find('\0', start);
        if (nul == std::string::npos) nul = buf.size();
        p.argv.emplace_back(buf, start, nul - start);
        start = nul + 1;
      }
    }
    if ((fields & kProcExe) != 0) {
      char target[PATH_MAX];
      ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
      if (n > 0) p.exe.assign(target, static_cast<std::size_t>(n));
    }
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

int SignalMatching(const std::function<bool(const ProcessInfo&)>& match, int sig, unsigned fields) {
  const pid_t self = ::getpid();
  const pid_t parent = ::getppid();
  int count = 0;
  for (const auto& p : ListProcesses(fields)) {
    if (p.pid == self || p.pid == parent || !match(p)) continue;
    if (::kill(p.pid, sig) == 0) ++count;
  }
  return count;
}

bool HasArgument(const ProcessInfo& p, const std::string& path) {
  return std::find(p.argv.begin(), p.argv.end(), path) != p.argv.end();
}

}  // namespace agent::platform
