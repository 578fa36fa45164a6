#include "main/daemon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"
#include "main/entry.hpp"
#include "main/signals.hpp"
#include "msgq/identity.hpp"
#include "platform/clock.hpp"
#include "platform/downloader.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "publish/download.hpp"
#include "report/lifecycle.hpp"
#include "version.hpp"

namespace agent::main {
namespace {

using namespace std::chrono_literals;

constexpr int kBackupEvery = 30;
constexpr double kBootWindow = 300;

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// How a worker ended, as the log shows it: "exit status 2", "signal: killed".
std::string endState(int raw) {
  if (WIFEXITED(raw)) return "exit status " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    std::string name = strsignal(WTERMSIG(raw));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return "status " + std::to_string(raw);
}

// Waits until the worker has ended without reaping it, so its id stays its
// own until the daemon state no longer names it.
void awaitEnd(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// One pass of the loop that starts a worker and waits for it. Starting the
// worker, publishing its status record and its id happen under the state lock
// as one step: a self-update or a stop sees either no worker or this one, and
// a worker asking for its status finds its record ready.
void superviseOnce(const std::string& env) {
  killAgentAndPlugin();
  std::unique_ptr<platform::Process> proc;
  pid_t pid = 0;
  {
    std::lock_guard lk(DaemonMutex);
    if (Daemon.Stopping || Daemon.IsRunning != 1) return;
    const int count = ++Daemon.RestartCount;
    platform::SpawnOptions opts;
    opts.out = platform::Stream::Null;
    opts.err = platform::Stream::Null;
    auto started = platform::Process::Start({Daemon.SrcFile, "-B", env}, opts);
    if (!started) {
      log::Error(started.Err().Text());
      if (count >= kBackupEvery) {
        copyFile(Daemon.DestFile, Daemon.SrcFile);
        Daemon.RestartCount = 0;
      }
      return;
    }
    proc = std::move(*started);
    pid = proc->Pid();
    log::Info("Process PID", static_cast<int>(pid));
    log::Error("agent restart ! !");
    platform::Json rec = platform::Json::object();
    if (count < kBackupEvery) {
      rec["Agent"] = report::getOsRunTime() < kBootWindow ? "0" : "3";
    } else {
      // The worker just started keeps its executable; the backup serves the next start.
      copyFile(Daemon.DestFile, Daemon.SrcFile);
      rec["Agent"] = "4";
      Daemon.RestartCount = 0;
    }
    Daemon.StartStatus = rec;
    // An outcome stays until a worker of this daemon has been told, however
    // many workers end before asking.
    if (Daemon.UpdateStatusRet) {
      Daemon.MsgJson = *Daemon.UpdateStatusRet;
      Daemon.MsgJsonOutcome = Daemon.OutcomeSerial;
    } else {
      Daemon.MsgJson = std::move(rec);
      Daemon.MsgJsonOutcome = 0;
    }
    Daemon.PID = static_cast<int>(pid);
  }
  awaitEnd(pid);
  {
    std::lock_guard lk(DaemonMutex);
    if (Daemon.PID == static_cast<int>(pid)) Daemon.PID = 0;
  }
  auto status = proc->Wait();
  if (!status) {
    log::Error(status.Err().Text(), std::string("unknown"));
  } else {
    log::Info("", endState(*status));
  }
}

}  // namespace

namespace {

// A temporary file beside path, filled by fill(fd), synced and renamed over
// path, then the directory synced: path is whole at every instant.
template <typename Fill>
platform::Error writeAtomic(const std::string& path, mode_t mode, Fill&& fill) {
  const std::string dir = dirOf(path);
  // A leading dot keeps the temporary name apart from every "agent.x86.<version>".
  const std::string tmp = dir + ".~" + baseOf(path) + ".tmp";
  // A stale temporary file from a cut-off copy goes first, so the new one is
  // created with the asked bits (less the umask).
  (void)::unlink(tmp.c_str());
  platform::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return platform::Error::FromErrno(errno, "open " + tmp);
  if (platform::Error err = fill(fd.get())) {
    (void)platform::RemoveFile(tmp);
    return err;
  }
  if (::fsync(fd.get()) != 0) {
    const int e = errno;
    (void)platform::RemoveFile(tmp);
    return platform::Error::FromErrno(e, "fsync " + tmp);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    (void)platform::RemoveFile(tmp);
    return platform::Error::FromErrno(e, "rename " + tmp);
  }
  platform::Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());
  return {};
}

// Reads up to n bytes, short only at the end of the file.
ssize_t readFull(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The rest of from, to its end, appended to to: in the kernel where the
// file systems allow it, through a small buffer where they do not.
platform::Error copyRest(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return platform::Error::FromErrno(errno, "copy");
  }
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = readFull(from, buf.data(), buf.size());
    if (n < 0) return platform::Error::FromErrno(errno, "read");
    if (n == 0) return {};
    if (auto err =
            platform::WriteAll(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      return err;
    }
  }
}

// True when path already holds exactly the bytes of from (read from its
// start) with these permission bits.
bool alreadyHolds(const std::string& path, int from, off_t size, mode_t mode) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode ||
      st.st_size != size) {
    return false;
  }
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> a(kChunk), b(kChunk);
  for (;;) {
    const ssize_t n = readFull(from, a.data(), kChunk);
    if (n < 0 || readFull(fd.get(), b.data(), kChunk) != n ||
        std::memcmp(a.data(), b.data(), static_cast<std::size_t>(n)) != 0) {
      return false;
    }
    if (n == 0) return true;
  }
}

}  // namespace

platform::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeAtomic(path, mode, [&](int fd) { return platform::WriteAll(fd, data); });
}

// Streamed, never held whole: the executable is megabytes and the box small.
void copyFile(const std::string& sourceFile, const std::string& destinationFile) {
  platform::Fd from(::open(sourceFile.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!from || ::fstat(from.get(), &st) != 0) {
    log::Error(platform::Error::FromErrno(errno, "open " + sourceFile).Text());
    return;
  }
  // The backup taken at every daemon start is nearly always the same bytes:
  // rewriting and syncing them again only costs the box CPU and flash wear.
  if (alreadyHolds(destinationFile, from.get(), st.st_size, 0755)) return;
  if (::lseek(from.get(), 0, SEEK_SET) != 0) {
    log::Error(platform::Error::FromErrno(errno, "seek " + sourceFile).Text());
    return;
  }
  if (auto err =
          writeAtomic(destinationFile, 0755, [&](int fd) { return copyRest(from.get(), fd); })) {
    log::Error(err.Text() + destinationFile);
  }
}

void RunDaemon(const std::vector<std::string>& args, const std::string& profile,
               const std::string& vendorFile) {
  BlockStopSignals();
  platform::Go("signalHandleD", signalHandleD);
  {
    std::lock_guard lk(DaemonMutex);
    Daemon.IsRunning = 1;
  }
  auto [logFile, logLevel] = config::InitConfig(profile, vendorFile, "logDaemon");
  msgq::InitVendor();
  log::Init(logFile, logLevel);
  log::Info(std::string("========================= v") + kVersion + " =========================");
  {
    std::lock_guard lk(DaemonMutex);
    Daemon.SrcFile = WorkDir + "agent.x86";
    Daemon.DestFile = WorkDir + "agent.x86.bak";
  }
  // The daemon's package downloads keep the worker's limits.
  platform::SetDefaultDownloadLimits(publish::DownloadLimitsFromConfig());
  // Before the backup is taken: a daemon that died mid-update may have left
  // the new executable in place with the outcome unknown.
  RecoverUpdate();
  copyFile(WorkDir + "agent.x86", WorkDir + "agent.x86.bak");
  platform::Go("LoopRecvAgentMsg", LoopRecvAgentMsg);
  const std::string env = args.at(2);
  for (;;) {
    bool run = false;
    {
      std::lock_guard lk(DaemonMutex);
      run = Daemon.IsRunning == 1 && !Daemon.Stopping;
    }
    if (run) superviseOnce(env);
    platform::Sleep(1s);
  }
}

}  // namespace agent::main
