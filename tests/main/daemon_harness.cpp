// Runs the daemon in a PID namespace of its own with a private /tmp, a fast
// clock and an uptime file chosen by the test, so its process stopping can not
// reach anything outside and its fixed socket paths are the test's own.
//
//   daemon_harness KEEP PRIVTMP UPTIME SPEED CRASHSTEP -- ARGV...
//
// KEEP (under /tmp) stays visible at its path; PRIVTMP is mounted over /tmp.
// CRASHSTEP names a self-update step at which the daemon kills itself with
// SIGKILL, or "worker:STEP" to kill the worker then ("-" for none); "exec" runs
// ARGV itself (the built program) as the daemon, on the real clock. Whenever the daemon dies of
// SIGKILL it is started again (without a crash step), as a box's service manager would. SIGTERM and
// SIGINT are passed on to the daemon; SIGUSR1 kills it with SIGKILL. The
// harness ends with the daemon's exit status, and every process of the
// namespace ends with it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/daemon.hpp"
#include "main/entry.hpp"
#include "platform/clock.hpp"
#include "platform/task.hpp"
#include "report/state.hpp"

namespace {

void die(const char* what) {
  std::perror(what);
  std::_Exit(125);
}

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD}) sigaddset(&set, s);
  return set;
}

pid_t startDaemon(const std::vector<std::string>& args, const std::string& uptime, double speed,
                  const std::string& crashStep) {
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid > 0) return pid;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (crashStep == "exec") {
    // The built program itself as the daemon, on the real clock.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    die("exec");
  }
  agent::platform::testing::SetClockSpeed(speed);
  agent::report::UptimeFile = uptime;
  if (crashStep.rfind("worker:", 0) == 0) {
    // kill -9 of the worker instead, at that step.
    agent::main::UpdateStepHook = [step = crashStep.substr(7)](std::string_view s) {
      if (s != step) return;
      int worker = 0;
      {
        std::lock_guard lk(agent::main::DaemonMutex);
        worker = agent::main::Daemon.PID;
      }
      if (worker > 0) ::kill(worker, SIGKILL);
    };
  } else if (crashStep != "-") {
    agent::main::UpdateStepHook = [crashStep](std::string_view step) {
      if (step == crashStep) ::kill(::getpid(), SIGKILL);
    };
  }
  int status = 0;
  agent::platform::RunGuarded("main", [&] { status = agent::main::Run(args); });
  std::_Exit(status);
}

// Init of the namespace: keeps the daemon alive across SIGKILL and reaps orphans.
[[noreturn]] void init(const std::vector<std::string>& args, const std::string& uptime,
                       double speed, std::string crashStep) {
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    die("mount /proc");
  pid_t daemon = startDaemon(args, uptime, speed, crashStep);
  const sigset_t set = handledSignals();
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&set, &info);
    if (sig == SIGTERM || sig == SIGINT) {
      ::kill(daemon, sig);
    } else if (sig == SIGUSR1) {
      ::kill(daemon, SIGKILL);
    } else if (sig == SIGCHLD) {
      int st = 0;
      pid_t p;
      while ((p = ::waitpid(-1, &st, WNOHANG)) > 0) {
        if (p != daemon) continue;
        if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) {
          crashStep = "-";
          daemon = startDaemon(args, uptime, speed, crashStep);
          continue;
        }
        std::_Exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8 || std::string(argv[6]) != "--") {
    std::fprintf(stderr, "usage: daemon_harness KEEP PRIVTMP UPTIME SPEED CRASHSTEP -- ARGV...\n");
    return 2;
  }
  const std::string keep = argv[1], privTmp = argv[2], uptime = argv[3];
  const double speed = std::atof(argv[4]);
  const std::string crashStep = argv[5];
  const std::vector<std::string> args(argv + 7, argv + argc);

  const sigset_t set = handledSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) die("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount private");
  // KEEP shows through the private /tmp at its own path.
  const std::string inner = privTmp + keep.substr(std::string("/tmp").size());
  ::mkdir(inner.c_str(), 0755);
  if (::mount(keep.c_str(), inner.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    die("bind keep");
  if (::mount(privTmp.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) die("bind /tmp");

  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    init(args, uptime, speed, crashStep);
  }
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&set, &info);
    if (sig == SIGTERM || sig == SIGINT || sig == SIGUSR1) {
      ::kill(child, sig);
    } else if (sig == SIGCHLD) {
      int st = 0;
      if (::waitpid(child, &st, WNOHANG) == child) {
        // No exit handlers: a leak checker cannot inspect a process that made
        // a PID namespace, and would turn the status into its own.
        std::_Exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
      }
    }
  }
}
