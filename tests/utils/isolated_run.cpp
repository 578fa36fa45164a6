#include "tests/utils/isolated_run.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace agent::testsupport {
namespace {

constexpr int kSetupFailed = 125;

// Only system calls between fork and exec.
[[noreturn]] void runChild(char* const argv[], const IsolatedRun& how, int outFd, int exeFd) {
  if (how.umask) ::umask(*how.umask);
  if (!how.mounts.empty()) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kSetupFailed);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kSetupFailed);
    for (const BindMount& m : how.mounts) {
      if (::mount(m.source.c_str(), m.target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        ::_exit(kSetupFailed);
    }
  }
  ::dup2(outFd, STDOUT_FILENO);
  // The program was opened before the mounts, which may hide where it lies.
  ::fexecve(exeFd, argv, environ);
  ::_exit(127);
}

}  // namespace

IsolatedResult RunIsolated(const std::vector<std::string>& argv, const IsolatedRun& how) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int exeFd = ::open(argv.at(0).c_str(), O_RDONLY | O_CLOEXEC);
  if (exeFd < 0) throw std::runtime_error("open " + argv[0]);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) runChild(args.data(), how, fds[1], exeFd);
  ::close(exeFd);
  ::close(fds[1]);
  IsolatedResult r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.setupFailed = !how.mounts.empty() && r.status == kSetupFailed;
  return r;
}

}  // namespace agent::testsupport
