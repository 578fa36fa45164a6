#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "platform/files.hpp"
#include "tests/support/harness.hpp"

namespace agent::platform {
namespace {

using testsupport::TempDir;
using testsupport::WriteText;

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  WriteText(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Process, CapturesBothStreamsSeparatelyWithEmptyStdinAndRawStatus) {
  TempDir dir;
  const auto s = script(dir, "s.sh", "echo out; echo err >&2; cat; exit 3");
  auto r = platform::Run({s});
  ASSERT_TRUE(r) << r.Err().Text();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status, 3 << 8);
  EXPECT_EQ(ExitCodeOf(r->status), 3);
}

TEST(Process, ArgumentIsPassedLiterallyWithoutAShell) {
  TempDir dir;
  const auto s = script(dir, "s.sh", "printf '%s|%s' \"$#\" \"$1\"");
  const std::string arg =
      dir / "x y\"'; touch " + (dir / "pwned") + " $(touch " + (dir / "pwned2") + ") `id` & |";
  auto r = platform::Run({s, arg});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1|" + arg);
  EXPECT_FALSE(FileExists(dir / "pwned"));
  EXPECT_FALSE(FileExists(dir / "pwned2"));
}

TEST(Process, KilledBySignalGivesSignalInStatusAndExitCodeZero) {
  TempDir dir;
  auto r = platform::Run({script(dir, "s.sh", "kill -9 $$")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status & 0x7f, SIGKILL);
  EXPECT_EQ(ExitCodeOf(r->status), 0);
}

TEST(Process, ProgramThatCannotRunIsAStartError) {
  TempDir dir;
  WriteText(dir / "plain", "not executable");
  const auto badInterp = dir / "bad.sh";
  WriteText(badInterp, "#!/nonexistent/interpreter\n");
  ::chmod(badInterp.c_str(), 0755);
  for (const std::string& path : {dir / "missing", dir / "plain", badInterp, std::string()}) {
    auto p = Process::Start({path});
    EXPECT_FALSE(p) << path;
  }
}

TEST(Process, WaitDoesNotWaitForABackgroundChildHoldingTheStreams) {
  TempDir dir;
  const auto s = script(dir, "s.sh", "sleep 600 & echo $!; echo done >&2");
  auto result = std::async(std::launch::async, [&] { return platform::Run({s}); });
  // A hang here is the fault; the bound only keeps a broken build from
  // blocking the suite.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto r = result.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->err, "done\n");
  const int child = std::stoi(r->out);
  ASSERT_GT(child, 1);
  ::kill(child, SIGKILL);
}

TEST(Process, LargeOutputIsCapturedWhileTheProcessRuns) {
  SpawnOptions o;
  o.searchPath = true;
  auto r = platform::Run({"head", "-c", "3000000", "/dev/zero"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out.size(), 3000000u);
}

TEST(Process, ChildGetsNoOtherDescriptorsAndAClearSignalMask) {
  TempDir dir;
  // A descriptor opened without close-on-exec, as a careless library would.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  const auto s = script(dir, "s.sh",
                        "[ -e /proc/$$/fd/" + std::to_string(leaky) +
                            " ] && echo leaked; kill -TERM $$; echo survived");
  auto r = platform::Run({s});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaky);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->status & 0x7f, SIGTERM);
}

TEST(Process, NullStreamsAndPathSearch) {
  SpawnOptions quiet;
  quiet.out = quiet.err = Stream::Null;
  quiet.searchPath = true;
  auto r = platform::Run({"sh", "-c", "echo hidden; echo hidden >&2; exit 4"}, quiet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(ExitCodeOf(r->status), 4);
  EXPECT_FALSE(Process::Start({"sh", "-c", "true"}));  // no search: not in the cwd
}

// A kernel without pidfd_open (before 5.3) gets the reader task instead. The
// checks run in a child whose filter answers that call with ENOSYS, as such a
// kernel does.
TEST(Process, WithoutPidfdTheOutputIsStillReadAndWaitStillReturns) {
  TempDir dir;
  const auto bg = script(dir, "bg.sh", "sleep 600 & echo $!; echo done >&2");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(10);
    }
    if (::syscall(SYS_pidfd_open, ::getpid(), 0) != -1 || errno != ENOSYS) ::_exit(11);
    SpawnOptions o;
    o.searchPath = true;
    auto big = platform::Run({"head", "-c", "3000000", "/dev/zero"}, o);
    if (!big || big->status != 0 || big->out.size() != 3000000u) ::_exit(12);
    auto r = platform::Run({bg});
    if (!r || r->status != 0 || r->err != "done\n") ::_exit(13);
    ::kill(std::stoi(r->out), SIGKILL);
    ::_exit(0);
  }
  ::setpgid(child, child);  // so a hang can be ended with everything it started
  auto reaped = std::async(std::launch::async, [child] {
    int status = 0;
    return ::waitpid(child, &status, 0) == child ? status : -1;
  });
  if (reaped.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ::kill(-child, SIGKILL);
    reaped.wait();
    FAIL() << "the checks did not end";
  }
  const int status = reaped.get();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace agent::platform
