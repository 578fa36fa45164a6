#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "tests/support/harness.hpp"

namespace agent::platform {
namespace {

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HmacSha512Hex("Jefe", "what do ya want for nothing?"),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f"
            "65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  EXPECT_EQ(HexEncode(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(Base64Decode("Zm9vYg==").Value(), "foob");
  EXPECT_EQ(Base64Decode("Zm9vYmFy").Value(), "foobar");
  EXPECT_FALSE(Base64Decode("Zm9").Ok());
}

TEST(Digest, UuidV4IsCanonicalAndFresh) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto u = UuidV4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Files, WriteUsesModeBeforeUmaskAndFileMd5Streams) {
  testsupport::TempDir dir;
  const mode_t old = ::umask(022);
  ASSERT_FALSE(WriteFile(dir / "f", "abc", 0666));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(dir / "f").Value(), "abc");
  EXPECT_EQ(Md5HexFile(dir / "f").Value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(Md5HexFile(dir / "missing").Ok());
  EXPECT_TRUE(MakeDir(dir / "a/b"));  // one level only
  EXPECT_FALSE(MakeDir(dir / "a"));
  EXPECT_TRUE(IsDir(dir / "a"));
}

// Opening a FIFO blocked until a writer came, and a device read never ended:
// only regular files are hashed or have their mode changed.
TEST(Files, OnlyRegularFilesAreHashedOrMadeExecutable) {
  testsupport::TempDir dir;
  testsupport::WriteText(dir / "file", "abc");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    bool regular;
    std::string why;
  } cases[] = {
      {dir / "file", true, ""},           {dir / "link", true, ""},
      {dir / "fifo", false, "a FIFO"},    {"/dev/zero", false, "a character device"},
      {dir.path(), false, "a directory"}, {dir / "missing", false, "No such file"},
  };
  for (const auto& c : cases) {
    auto sum = Md5HexFile(c.path);
    EXPECT_EQ(sum.Ok(), c.regular) << c.path;
    auto check = CheckRegularFile(c.path);
    EXPECT_EQ(!check, c.regular) << c.path;
    // The mode /dev/zero has anyway: a wrong answer changes nothing there.
    auto chmod = ChmodRegularFile(c.path, 0666);
    EXPECT_EQ(!chmod, c.regular) << c.path;
    if (c.regular) {
      EXPECT_EQ(*sum, "900150983cd24fb0d6963f7d28e17f72");
    } else {
      EXPECT_NE(check.Text().find(c.why), std::string::npos) << check.Text();
      EXPECT_NE(sum.Err().Text().find(c.why), std::string::npos) << sum.Err().Text();
    }
  }
}

}  // namespace
}  // namespace agent::platform
