// The command-line table, run against the built binary.
#include <gtest/gtest.h>

#include "main/entry.hpp"
#include "platform/files.hpp"
#include "tests/support/harness.hpp"

namespace agent::main {
namespace {

using testsupport::MakeWorkDir;
using testsupport::RunProgram;
using testsupport::TempDir;

const std::string kUsageLine = "cmd + -D/-B/-v + dev/prod/test +(open)\n";

TEST(Cli, UsageAndSilentExits) {
  TempDir root;
  const std::string dir = MakeWorkDir(root.path(), {});
  const std::string bin = dir + "/agent.x86";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, kUsageLine},
      {{"-B"}, kUsageLine},
      {{"-D", "prod", "x", "y"}, kUsageLine},
      {{"-B", "prod", "open", "x"}, kUsageLine},
      {{"-X", "prod"}, ""},
      {{"-X", "prod", "a", "b", "c"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << argv.size();
    EXPECT_EQ(r.out, c.out) << argv.size();
  }
  EXPECT_TRUE(platform::IsDir(dir + "/backup"));
}

TEST(Cli, VersionReadsTheProdFileWhateverElseIsGiven) {
  TempDir root;
  const std::string dir = MakeWorkDir(
      root.path(),
      {"prod", "log: {file: \"" + root / "v.log" + "\", level: info, version: \"9.8.7\"}\n", ""});
  testsupport::WriteEncrypted(
      dir + "/config/test.yaml",
      "log: {file: \"" + root / "t.log" + "\", level: info, version: \"test\"}\n");
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"test", "open", "x"}}) {
    std::vector<std::string> argv{dir + "/agent.x86", "-v"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto r = RunProgram(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "agent.x86 VERSION: 0.0.42\nprod.yaml VERSION: 9.8.7\n");
  }
  // The version print does not need the backup directory.
  EXPECT_FALSE(platform::IsDir(dir + "/backup"));
  testsupport::WriteEncrypted(dir + "/config/prod.yaml", "log: {file: \"" + root / "v.log" +
                                                             "\", level: info, version: 987}\n");
  const auto bad = RunProgram({dir + "/agent.x86", "-v"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.out.find("log.version"), std::string::npos);
}

TEST(Cli, DirectoriesComeFromTheInvocationName) {
  TempDir root;
  // Blanks and shell characters in the path are plain characters.
  const std::string odd = root / "a b;$(touch x)'\"";
  const std::string dir = MakeWorkDir(odd, {});
  const std::string bin = dir + "/agent.x86";
  auto r = RunProgram({"./agent.x86", "-X", "prod"}, dir, std::chrono::seconds(10), bin);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(platform::IsDir(dir + "/backup"));
  EXPECT_FALSE(platform::FileExists(odd + "/x"));
  // Found through the search path: derived from the current directory, not the file's place.
  TempDir cwd;
  r = RunProgram({"agent.x86", "-X", "prod"}, cwd.path(), std::chrono::seconds(10), bin);
  EXPECT_TRUE(platform::IsDir(cwd / "backup"));
  // Lexically cleaned.
  TempDir other;
  r = RunProgram({other.path() + "/sub/../agent.x86", "-X", "prod"}, {}, std::chrono::seconds(10),
                 bin);
  EXPECT_TRUE(platform::IsDir(other / "backup"));
}

TEST(Cli, RefusesToRunInTheRootDirectory) {
  TempDir root;
  const std::string bin = MakeWorkDir(root.path(), {}) + "/agent.x86";
  const auto r = RunProgram({"/agent.x86", "-X", "prod"}, {}, std::chrono::seconds(10), bin);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "do not run it on /\n");
  EXPECT_FALSE(platform::IsDir("/backup"));
}

TEST(Directories, WorkAndRootDirTable) {
  EXPECT_EQ(getCurrentDirectory("/writable/agent-new/agent.x86"), "/writable/agent-new/");
  EXPECT_EQ(getCurrentRootDirectory("/writable/agent-new/agent.x86"), "/writable/");
  EXPECT_EQ(getCurrentRootDirectory("/opt/agent.x86"), "/");
  EXPECT_EQ(getCurrentDirectory("/a//b/./c/../agent.x86"), "/a/b/");
  EXPECT_EQ(CleanPath("/../x/"), "/x");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
}

}  // namespace
}  // namespace agent::main
