#include <gtest/gtest.h>
#include <sys/stat.h>

#include "build_keys.hpp"
#include "config/cipher.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "tests/support/harness.hpp"

namespace agent::config {
namespace {

using testsupport::ReadText;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteText;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

TEST(FileCipher, RoundTripsAcrossTheChunkBoundary) {
  TempDir dir;
  for (std::size_t n : {0, 1, 15, 16, 17, 1023, 1024, 1025, 4096, 5000}) {
    const std::string plain = pattern(n);
    WriteText(dir / "plain", plain);
    ASSERT_FALSE(EncryptFile(dir / "plain", dir / "enc")) << n;
    const std::string enc = ReadText(dir / "enc");
    EXPECT_EQ(enc.size(), n);
    EXPECT_EQ(enc, EncryptBytes(plain)) << n;  // chunking equals one pass
    ASSERT_FALSE(DecryptFile(dir / "enc", dir / "dec")) << n;
    EXPECT_EQ(ReadText(dir / "dec"), plain) << n;
  }
}

// An independent implementation must read our files: the openssl command line.
TEST(FileCipher, MatchesAes128Cfb128WithTheKeyAsIv) {
  TempDir dir;
  const std::string plain = pattern(3000);
  WriteText(dir / "plain", plain);
  const std::string key = platform::HexEncode(
      std::string_view(reinterpret_cast<const char*>(keys::kCipherKey.data()), 16));
  auto r = RunProgram({"openssl", "enc", "-aes-128-cfb", "-K", key, "-iv", key, "-in",
                       dir / "plain", "-out", dir / "ref"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(EncryptBytes(plain), ReadText(dir / "ref"));
  // Fixed key and IV: equal plain prefixes give equal cipher prefixes.
  std::string other = plain;
  other[20] ^= 1;
  EXPECT_EQ(EncryptBytes(other).substr(0, 16), EncryptBytes(plain).substr(0, 16));
}

TEST(FileCipher, OpeningOrderOnMissingInput) {
  TempDir dir;
  EXPECT_TRUE(EncryptFile(dir / "missing", dir / "enc-out"));
  EXPECT_FALSE(platform::FileExists(dir / "enc-out"));
  EXPECT_TRUE(DecryptFile(dir / "missing", dir / "dec-out"));
  ASSERT_TRUE(platform::FileExists(dir / "dec-out"));
  EXPECT_EQ(ReadText(dir / "dec-out"), "");
  EXPECT_TRUE(DecryptFileInputFirst(dir / "missing", dir / "dec2-out"));
  EXPECT_FALSE(platform::FileExists(dir / "dec2-out"));
}

TEST(FileCipher, OutputIsCreatedWith0666BeforeUmask) {
  TempDir dir;
  WriteText(dir / "plain", "x");
  const mode_t old = ::umask(0);
  ASSERT_FALSE(EncryptFile(dir / "plain", dir / "enc"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

}  // namespace
}  // namespace agent::config
