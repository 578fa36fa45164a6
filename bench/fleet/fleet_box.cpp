// One box of the fleet run: a PID namespace and a private /tmp of its own,
// the daemon as the namespace's first process.
//
//   fleet_box WORKDIR RUNDIR
//
// Runs `./agent.x86 -D prod` in WORKDIR. A RUNDIR under /tmp is bound back
// over the box's new /tmp. Exits as soon as the box is started: nothing waits
// beside the box, which ends with the run's own namespace.
//
// The same as unshare(1) + sh + mount(1) for each box, with none of their
// processes: those took about 20 ms of CPU a box, charged to every start.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fleet_box: %s: %s\n", what, std::strerror(errno));
  _exit(1);
}

// The box's side, as its namespace's PID 1.
[[noreturn]] void box(const std::string& work, const std::string& run) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    fail("mount /proc");
  }
  const int keep = ::open(run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (keep < 0) fail("open the run directory");
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m") != 0) fail("mount /tmp");
  if (run.rfind("/tmp/", 0) == 0) {
    std::error_code ec;
    std::filesystem::create_directories(run, ec);
    const std::string from = "/proc/self/fd/" + std::to_string(keep);
    if (ec || ::mount(from.c_str(), run.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      fail("bind the run directory");
    }
  }
  ::close(keep);
  if (::chdir(work.c_str()) != 0) fail("chdir");
  char* argv[] = {const_cast<char*>("./agent.x86"), const_cast<char*>("-D"),
                  const_cast<char*>("prod"), nullptr};
  ::execv(argv[0], argv);
  fail("exec ./agent.x86");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fleet_box WORKDIR RUNDIR\n");
    return 2;
  }
  const std::string work = argv[1];
  const std::string run = std::filesystem::absolute(argv[2]).lexically_normal().string();
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) fail("unshare");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) box(work, run);
  return 0;
}
