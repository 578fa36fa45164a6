#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/files.hpp"
#include "platform/task.hpp"

extern char** environ;

namespace agent::platform {

// The read ends of the pipes and the buffers they fill. Where the kernel gives
// a descriptor for the process, Wait reads the pipes itself until the process
// ends; older kernels (before 5.3) get a reader task, stopped by an eventfd.
struct Process::Capture {
  Fd out;
  Fd err;
  Fd exited;  // pidfd: readable once the process has ended
  Fd stop;    // eventfd: the process has exited, take what is there and end
  mutable std::mutex mu;
  std::string outText;
  std::string errText;
  std::size_t limit = 0;  // 0: keep everything
  bool outCut = false;
  bool errCut = false;
  std::thread reader;

  // Reads what one pipe holds now (bounded, so a writer that never pauses
  // cannot keep the reader here); false once it is at its end or broken.
  bool readSome(Fd& fd, std::string& into, bool& cut) {
    char buf[16384];
    for (int chunks = 0; chunks < 64;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lk(mu);
        std::size_t keep = static_cast<std::size_t>(n);
        if (limit != 0 && into.size() + keep > limit) {
          keep = limit - into.size();
          cut = true;
        }
        into.append(buf, keep);
        if (static_cast<std::size_t>(n) < sizeof buf) return true;
        ++chunks;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      fd.reset();
      return false;
    }
    return true;
  }

  void run() {
    for (;;) {
      pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (!out && !err) return;
      const int rc = ::poll(fds, 3, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) {
        // The process is gone: its writes are all in the pipes. A background
        // child may still hold the write ends, so no waiting for the end.
        if (out) readSome(out, outText, outCut);
        if (err) readSome(err, errText, errCut);
        return;
      }
      if (out && fds[0].revents != 0) readSome(out, outText, outCut);
      if (err && fds[1].revents != 0) readSome(err, errText, errCut);
    }
  }

  // Reads the pipes in the caller until the process has ended, then takes
  // what they hold and closes them.
  void readUntilExit() {
    while (out || err) {
      pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
      const int rc = ::poll(fds, 3, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      if (out && fds[0].revents != 0) readSome(out, outText, outCut);
      if (err && fds[1].revents != 0) readSome(err, errText, errCut);
    }
    if (out) readSome(out, outText, outCut);
    if (err) readSome(err, errText, errCut);
    finish();
  }

  // Stops reading and closes the pipes. Without a reader task Wait has read
  // them, or nobody will.
  void finish() {
    if (reader.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop.get(), &one, sizeof one);
      reader.join();
    }
    out.reset();
    err.reset();
    exited.reset();
  }
};

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// A pipe whose read end stays with the agent (non-blocking) and whose write
// end becomes the child's descriptor target.
Error makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  readEnd.reset(p[0]);
  writeEnd.reset(p[1]);
  const int flags = ::fcntl(p[0], F_GETFL);
  if (flags < 0 || ::fcntl(p[0], F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::FromErrno(errno, "pipe");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return Error::Make("start: no program given");
  SpawnSetup s;
  auto capture = std::make_shared<Capture>();
  capture->limit = options.captureLimit;
  Fd outWrite, errWrite;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.out == Stream::Capture) {
    if (auto e = makePipe(capture->out, outWrite)) return e;
    posix_spawn_file_actions_adddup2(&s.actions, outWrite.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.err == Stream::Capture) {
    if (auto e = makePipe(capture->err, errWrite)) return e;
    posix_spawn_file_actions_adddup2(&s.actions, errWrite.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Everything of the agent is close-on-exec already; this also covers
  // descriptors a library may have opened without it.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&s.actions, options.cwd.c_str());
  }
  // The worker blocks its stop signals and ignores SIGPIPE; a child starts
  // with neither.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  // glibc reports a failed exec as the result of the call.
  const int rc = options.searchPath
                     ? ::posix_spawnp(&pid, cargv[0], &s.actions, &s.attr, cargv.data(), environ)
                     : ::posix_spawn(&pid, cargv[0], &s.actions, &s.attr, cargv.data(), environ);
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) return Error::FromErrno(rc, "start " + argv[0]);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->capture_ = capture;
  if (capture->out || capture->err) {
    // Not reaped yet, so the pid is still this child's.
    // Called directly: glibc 2.36 declares its wrapper without C linkage.
    capture->exited.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!capture->exited) {
      capture->stop.reset(::eventfd(0, EFD_CLOEXEC));
      if (!capture->stop) {
        // Without the stop signal the reader could outlive the process; read
        // nothing rather than risk hanging.
        capture->out.reset();
        capture->err.reset();
      } else {
        capture->reader = platform::Start("capture", [capture] { capture->run(); });
      }
    }
  }
  return p;
}

Process::~Process() {
  if (capture_) capture_->finish();
}

Result<int> Process::Wait() {
  if (waited_) return status_;
  // Read before reaping: a child writing more than a pipe holds would
  // otherwise never end.
  if (capture_->exited) capture_->readUntilExit();
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    const int e = errno;
    capture_->finish();
    return Error::FromErrno(e, "wait " + std::to_string(pid_));
  }
  capture_->finish();
  waited_ = true;
  status_ = status;
  return status;
}

std::string Process::Stdout() const {
  std::lock_guard lk(capture_->mu);
  return capture_->outText;
}

std::string Process::Stderr() const {
  std::lock_guard lk(capture_->mu);
  return capture_->errText;
}

bool Process::StdoutCut() const {
  std::lock_guard lk(capture_->mu);
  return capture_->outCut;
}

bool Process::StderrCut() const {
  std::lock_guard lk(capture_->mu);
  return capture_->errCut;
}

Result<RunOutput> Run(const std::vector<std::string>& argv, const SpawnOptions& options) {
  auto p = Process::Start(argv, options);
  if (!p) return p.Err();
  auto status = (*p)->Wait();
  if (!status) return status.Err();
  return RunOutput{*status, (*p)->Stdout(), (*p)->Stderr()};
}

}  // namespace agent::platform
