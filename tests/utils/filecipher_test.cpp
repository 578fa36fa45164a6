#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "config/cipher.hpp"
#include "tests/support/harness.hpp"
#include "tests/utils/isolated_run.hpp"

namespace agent::filecipher {
namespace {

using namespace agent::testsupport;

std::vector<std::string> toolArgv(std::vector<std::string> args) {
  args.insert(args.begin(), kBinDir + "/filecipher");
  return args;
}

RunResult runTool(std::vector<std::string> args) { return RunProgram(toolArgv(std::move(args))); }

// Crosses the 1024-byte read chunk and the 4096-byte write buffer, and ends
// on a short chunk.
std::string sample() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += static_cast<char>((i * 7 + i / 13) & 0xff);
  return s;
}

TEST(FilecipherTool, MessagesAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a prefix when the case says so
    bool prefix;
  };
  const std::vector<Case> cases = {
      {{}, 0, "You must set the -m.", false},
      {{"-m", "ENC", "-i", "x", "-o", "y"}, 0, "You must set the -m.", false},
      {{"-m", "enc"}, 1, "open : No such file or directory", false},
      {{"-m", "dec", "-o", "y"}, 1, "open : No such file or directory", false},
      {{"-x"}, 1, "unknown option -x\nUsage: filecipher", true},
      {{"-m"}, 1, "option -m needs a value\nUsage: filecipher", true},
      {{"-h"}, 1, "Usage: filecipher", true},
      {{"-v", "1", "-d", "d", "-u", "u", "-t", "t", "-n", "n"}, 0, "You must set the -m.", false},
  };
  for (const Case& c : cases) {
    const RunResult r = runTool(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    if (c.prefix) {
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << what;
    } else {
      EXPECT_EQ(r.out, c.out) << what;
    }
    EXPECT_NE(r.out.back(), '\n') << what;
  }
}

TEST(FilecipherTool, MissingInputLeavesNoOutputInEitherMode) {
  TempDir dir;
  for (const char* mode : {"enc", "dec"}) {
    const RunResult r = runTool({"-m", mode, "-i", dir / "absent", "-o", dir / "out"});
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.out, "open " + (dir / "absent") + ": No such file or directory") << mode;
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << mode;
  }
}

TEST(FilecipherTool, UnwritableOutputFails) {
  TempDir dir;
  WriteText(dir / "in", "data");
  const RunResult r = runTool({"-m", "enc", "-i", dir / "in", "-o", dir / "no/out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "open " + (dir / "no/out") + ": No such file or directory");
}

TEST(FilecipherTool, FailedOutputWriteIsAnError) {
  TempDir dir;
  WriteText(dir / "small", "data");
  WriteText(dir / "large", sample());  // fails at a full buffer, not only the final flush
  for (const char* mode : {"enc", "dec"}) {
    for (const char* in : {"small", "large"}) {
      const RunResult r = runTool({"-m", mode, "-i", dir / in, "-o", "/dev/full"});
      EXPECT_EQ(r.status, 1) << mode << " " << in;
      EXPECT_EQ(r.out, "/dev/full: write: No space left on device") << mode << " " << in;
    }
  }
}

TEST(FilecipherTool, RoundTripsWithAgentCipher) {
  TempDir dir;
  const std::string plain = sample();
  WriteText(dir / "plain", plain);

  // Tool encrypts, agent decrypts.
  RunResult r = runTool({"-m", "enc", "-i", dir / "plain", "-o", dir / "tool.enc"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  const std::string enc = ReadText(dir / "tool.enc");
  EXPECT_EQ(enc.size(), plain.size());
  EXPECT_NE(enc, plain);
  ASSERT_FALSE(config::DecryptFile(dir / "tool.enc", dir / "agent.dec"));
  EXPECT_EQ(ReadText(dir / "agent.dec"), plain);

  // Agent encrypts, tool decrypts.
  ASSERT_FALSE(config::EncryptFile(dir / "plain", dir / "agent.enc"));
  EXPECT_EQ(ReadText(dir / "agent.enc"), enc);
  r = runTool({"-m", "dec", "-i", dir / "agent.enc", "-o", dir / "tool.dec"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadText(dir / "tool.dec"), plain);
}

TEST(FilecipherTool, OutputIsTruncatedAndCreated0666) {
  TempDir dir;
  WriteText(dir / "empty", "");
  IsolatedRun noUmask;
  noUmask.umask = 0;
  for (const char* mode : {"enc", "dec"}) {
    const std::string out = dir / (std::string(mode) + ".out");
    ASSERT_EQ(RunIsolated(toolArgv({"-m", mode, "-i", dir / "empty", "-o", out}), noUmask).status,
              0);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u) << mode;
    EXPECT_EQ(st.st_size, 0) << mode;

    WriteText(out, sample());
    ASSERT_EQ(runTool({"-m", mode, "-i", dir / "empty", "-o", out}).status, 0);
    EXPECT_EQ(ReadText(out), "") << mode;
  }
  // The output is truncated before it is read: same path gives an empty file.
  WriteText(dir / "same", "content");
  EXPECT_EQ(runTool({"-m", "enc", "-i", dir / "same", "-o", dir / "same"}).status, 0);
  EXPECT_EQ(ReadText(dir / "same"), "");
}

}  // namespace
}  // namespace agent::filecipher
