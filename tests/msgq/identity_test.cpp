#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "build_keys.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "tests/support/harness.hpp"

namespace agent::msgq {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

class Identity : public ::testing::Test {
 protected:
  void configure(const std::string& extra = "") {
    auto v = config::ParseYaml("mq: {snFile: \"" + dir_ / "sn" +
                               "\"}\ninfo: {vendor: xy, organization: o, pipe: p, mode: arm" +
                               extra + "}\n");
    ASSERT_TRUE(v.Ok());
    config::testing::SetConfig(v.Value());
  }
  void TearDown() override { testing::ResetIdentity(); }
  TempDir dir_;
};

TEST_F(Identity, SerialFileContentWithLineFeedsRemoved) {
  configure();
  const std::pair<const char*, const char*> cases[] = {{"ABC123\n", "ABC123"},
                                                       {"AB\nC\n", "ABC"},
                                                       {"ABC\r\n", "ABC\r"},
                                                       {" A B\t", " A B\t"},
                                                       {"", ""}};
  for (const auto& [content, want] : cases) {
    WriteText(dir_ / "sn", content);
    InitVendor();
    EXPECT_EQ(Sn, want);
    EXPECT_EQ(ReadText(dir_ / "sn"), content);  // never rewritten when readable
  }
  EXPECT_EQ(Deploy, "");
  EXPECT_EQ(Mode, "arm");
  configure(", deploy: east");
  InitVendor();
  EXPECT_EQ(Deploy, "east");
}

TEST_F(Identity, GeneratesAndStoresASerialWhenTheFileIsUnreadable) {
  configure();
  const mode_t old = ::umask(0);
  InitVendor();
  ::umask(old);
  const std::string stored = ReadText(dir_ / "sn");
  EXPECT_EQ(stored.size(), 29u);
  EXPECT_TRUE(std::regex_match(stored, std::regex("32_XY_[0-9A-F]{16}-DISKSN"))) << stored;
  EXPECT_EQ(Sn, stored);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "sn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // The check part is the HMAC of the digest part under the build's key.
  const std::string digest = stored.substr(6, 12);
  std::string lowered = digest;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(c));
  const std::string key(reinterpret_cast<const char*>(keys::kSnCheckKey.data()),
                        keys::kSnCheckKey.size());
  std::string check = platform::HmacSha512Hex(key, lowered).substr(0, 4);
  for (auto& c : check) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(stored.substr(18, 4), check);
  // Same file, same serial; a second generation differs.
  InitVendor();
  EXPECT_EQ(Sn, stored);
  EXPECT_NE(GenerateSn("xy"), stored);
}

TEST_F(Identity, GeneratedSerialReplacesTheFileWithoutFollowingALink) {
  configure();
  // A dangling link at the serial path: the old code created its target.
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "sn");
  InitVendor();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "sn"));
  EXPECT_EQ(ReadText(dir_ / "sn"), Sn);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(Identity, UnwritableSerialFileIsAPanic) {
  auto v = config::ParseYaml(
      "mq: {snFile: /nonexistent-dir/sn}\ninfo: {vendor: xy, organization: o, pipe: p, mode: "
      "arm}\n");
  config::testing::SetConfig(v.Value());
  try {
    InitVendor();
    FAIL() << "expected a panic";
  } catch (const platform::PanicError& e) {
    EXPECT_NE(std::string(e.what()).find("fail to WriteFile:"), std::string::npos);
  }
}

// A plugin's members that a case-blind reader would take for the box's own
// go before the box's are set; other members stay as they were.
TEST_F(Identity, IdentityMembersReplaceEveryCaseOfTheirNames) {
  Sn = "BOX", Vendor = "v", Organization = "o", Pipe = "p", Mode = "m", Deploy = "";
  auto parse = [](const char* text) { return platform::ParseJson(text).Value(); };
  const struct {
    const char* in;
    bool withModeAndDeploy;
    const char* want;
  } cases[] = {
      {R"({"a":1})", false, R"({"Organization":"o","Pipe":"p","Sn":"BOX","Vendor":"v","a":1})"},
      {R"({"sn":"X","SN":"Y","sN":"Z","VENDOR":"x","organization":"x","pIPE":"x","a":1})", false,
       R"({"Organization":"o","Pipe":"p","Sn":"BOX","Vendor":"v","a":1})"},
      // Readers that fold Unicode read the long s as "s".
      {"{\"\u017Fn\":\"X\",\"\u017FN\":\"Y\",\"sn \":\"kept\",\"xsn\":\"kept\"}", false,
       R"({"Organization":"o","Pipe":"p","Sn":"BOX","Vendor":"v","sn ":"kept","xsn":"kept"})"},
      // Mode and Deploy belong to the box only where they are written.
      {R"({"mode":"x","DEPLOY":"x"})", false,
       R"({"DEPLOY":"x","Organization":"o","Pipe":"p","Sn":"BOX","Vendor":"v","mode":"x"})"},
      {R"({"mode":"x","DEPLOY":"x","sn":"X"})", true,
       R"({"Deploy":"","Mode":"m","Organization":"o","Pipe":"p","Sn":"BOX","Vendor":"v"})"},
  };
  for (const auto& c : cases) {
    platform::Json obj = parse(c.in);
    SetIdentityMembers(obj, c.withModeAndDeploy);
    EXPECT_EQ(platform::ToJson(obj), c.want) << c.in;
  }
}

TEST_F(Identity, MissingOrMistypedKeysAreFatal) {
  configure(", deploy: 5");
  WriteText(dir_ / "sn", "X");
  EXPECT_EXIT(InitVendor(), ::testing::ExitedWithCode(1), "info.deploy");
  config::testing::SetConfig(config::ParseYaml("info: {vendor: xy}").Value());
  EXPECT_EXIT(InitVendor(), ::testing::ExitedWithCode(1), "mq.snFile");
}

}  // namespace
}  // namespace agent::msgq
