#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "tests/support/harness.hpp"
#include "tests/utils/isolated_run.hpp"
#include "utils/asn/asn.hpp"
#include "utils/asn/ip_range.hpp"

namespace agent::asn {
namespace {

using namespace agent::testsupport;

// Each row exists for one case of the lookup table below.
const std::string kTable =
    "1.0.1.0\t1.0.3.255\t4134\tCN\tCHINANET\n"
    "1.0.32.0\t1.0.63.255\t2516\tJP\tKDDI\n"
    "1.0.32.0\t1.0.32.255\t4538\tCN\tCERNET\n"
    "\n"
    "1.1.0.0\t1.1.255.255\t100\tCN\tWide\r\n"
    "1.1.1.0\t1.1.1.255\t200\tCN\tNarrow\r\n"
    "1.2.0.0\t1.2.0.255\t9808\tCN\tMobile & \"Tietong\" <TT>\n"
    "1.3.0.0\t1.3.0.255\t111\tCN\n"
    "1.3.0.0\t1.3.0.255\t112\tCN\tAfter Nameless\n"
    "1.4.0.0\t1.4.0.255\n"
    "1.5.0.0\tbogus\t113\tCN\tBad Last\n"
    "1.5.0.0\t1.5.0.255\t114\tCN\tGood Last\n"
    "2.0.0.0\t2.0.0.255\t116\tcn\tLower Case\n"
    "2.0.0.0\t2.0.0.255\t117\tCN \tPadded\n"
    "\"2.1.0.0\"\t\"2.1.0.255\"\t\"118\"\t\"CN\"\t\"Quoted\"\n"
    "3.0.0.0\t2001:db8::\t119\tCN\tV6 Last\n"
    "junk\t0.255.255.255\t120\tCN\tOpen Start\n";

struct LookupCase {
  const char* address;
  const char* asn;
  const char* isp;
};

TEST(AsnLookup, FindsFirstMatchingCnRange) {
  const std::vector<LookupCase> cases = {
      {"1.0.1.0", "AS4134", "CHINANET"},    // first bound
      {"1.0.3.255", "AS4134", "CHINANET"},  // last bound
      {"1.0.0.255", "AS0000", "unknown"},   // just below
      {"1.0.4.0", "AS0000", "unknown"},     // just above
      {"1.0.32.7", "AS4538", "CERNET"},     // other country skipped
      {"1.0.40.1", "AS0000", "unknown"},    // only in the other country's range
      {"1.1.1.1", "AS100", "Wide"},         // overlap: earlier row wins
      {"1.2.0.9", "AS9808", "Mobile & \"Tietong\" <TT>"},
      {"1.3.0.5", "AS112", "After Nameless"},  // row without a carrier passed over
      {"1.4.0.5", "AS0000", "unknown"},        // two-field row
      {"1.5.0.5", "AS114", "Good Last"},       // unparsable last bound never matches
      {"2.0.0.5", "AS0000", "unknown"},        // country code compared exactly
      {"2.1.0.5", "AS118", "Quoted"},
      {"250.0.0.1", "AS119", "V6 Last"},         // IPv6 bound compared in 16-byte form
      {"0.0.0.7", "AS120", "Open Start"},        // unparsable first bound is below all
      {"::ffff:1.0.1.7", "AS4134", "CHINANET"},  // mapped IPv6 text is IPv4
      {"2001:db8::", "AS0000", "unknown"},       // real IPv6 in the V6 Last range
      {"::1", "AS0000", "unknown"},
      {" 1.0.1.5", "AS0000", "unknown"},
      {"1.0.1.5 ", "AS0000", "unknown"},
      {"01.0.1.5", "AS0000", "unknown"},
      {"1.0.1.05", "AS0000", "unknown"},
      {"1.0.1", "AS0000", "unknown"},
      {"1.0.1.5.6", "AS0000", "unknown"},
      {"1.0.1.256", "AS0000", "unknown"},
      {"1.0.1.5:80", "AS0000", "unknown"},
      {"1.0.1.", "AS0000", "unknown"},
      {"", "AS0000", "unknown"},
      {"garbage", "AS0000", "unknown"},
  };
  for (const LookupCase& c : cases) {
    const ASNs r = Lookup(kTable, c.address);
    EXPECT_EQ(r.ASN, c.asn) << '"' << c.address << '"';
    EXPECT_EQ(r.ISP, c.isp) << '"' << c.address << '"';
    EXPECT_EQ(r.Query, c.address);
  }
}

TEST(AsnCheck, ComparesInclusiveBoundsOfIPv4Addresses) {
  struct Case {
    const char* address;
    const char* first;
    const char* last;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1", "10.0.0.1", true},  {"10.0.0.1", "10.0.0.2", "10.0.0.9", false},
      {"10.0.0.1", "", "10.0.0.1", true},          {"10.0.0.1", "10.0.0.0", "", false},
      {"10.0.0.1", "::", "ffff::", true},          {"::2", "::1", "ffff::", false},
      {"10.0.0.1", "010.0.0.0", "10.0.0.9", true}, {"10.0.0.1", "10.0.0.0", "10.0.0.09", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.address, c.first, c.last), c.want)
        << c.address << " in " << c.first << ".." << c.last;
  }
}

TEST(AsnResult, JsonIsCompactOrderedAndHtmlEscaped) {
  EXPECT_EQ(ToJson(Lookup(kTable, "1.2.0.9")),
            R"({"asn":"AS9808","isp":"Mobile \u0026 \"Tietong\" \u003cTT\u003e","ip":"1.2.0.9"})");
  EXPECT_EQ(ToJson(Lookup(kTable, " 1.0.1.5")),
            R"({"asn":"AS0000","isp":"unknown","ip":" 1.0.1.5"})");
}

class AsnRun : public ::testing::Test {
 protected:
  int run(std::vector<const char*> args) {
    args.insert(args.begin(), "asn");
    return asn::Run(static_cast<int>(args.size()), args.data(), paths, out);
  }
  TempDir dir;
  Paths paths{dir / "cnip.csv", dir / "result"};
  std::string out;
};

TEST_F(AsnRun, PrintsAsnAndReplacesResultFile) {
  WriteText(paths.Table, kTable);
  const mode_t old = ::umask(0);
  const int status = run({"1.0.32.7", "ignored"});
  ::umask(old);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "AS4538\n");
  EXPECT_EQ(ReadText(paths.Result), R"({"asn":"AS4538","isp":"CERNET","ip":"1.0.32.7"})");
  struct stat st {};
  ASSERT_EQ(::stat(paths.Result.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  WriteText(paths.Result, std::string(200, 'x'));
  EXPECT_EQ(run({"1.0.0.1"}), 0);
  EXPECT_EQ(out, "AS0000\n");
  EXPECT_EQ(ReadText(paths.Result), R"({"asn":"AS0000","isp":"unknown","ip":"1.0.0.1"})");
}

TEST_F(AsnRun, FailsWithoutAddressOrTable) {
  WriteText(paths.Table, kTable);
  EXPECT_EQ(run({}), 2);
  EXPECT_NE(out.find("no address"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(paths.Result));

  std::filesystem::remove(paths.Table);
  EXPECT_EQ(run({"1.0.1.0"}), 1);
  EXPECT_EQ(out, "open " + paths.Table + ": No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(paths.Result));

  std::filesystem::create_directory(paths.Table);
  EXPECT_EQ(run({"1.0.1.0"}), 1);
  EXPECT_EQ(out, "read " + paths.Table + ": Is a directory\n");
  EXPECT_FALSE(std::filesystem::exists(paths.Result));
}

TEST_F(AsnRun, ResultReplacesAPlantedLinkInsteadOfFollowingIt) {
  WriteText(paths.Table, kTable);
  WriteText(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", paths.Result);
  EXPECT_EQ(run({"1.0.1.0"}), 0);
  EXPECT_EQ(ReadText(dir / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(paths.Result));
  EXPECT_EQ(ReadText(paths.Result), R"({"asn":"AS4134","isp":"CHINANET","ip":"1.0.1.0"})");
  // No temporary left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);
}

TEST_F(AsnRun, UnwritableResultStillSucceeds) {
  WriteText(paths.Table, kTable);
  paths.Result = dir / "missing/result";
  EXPECT_EQ(run({"1.0.1.0"}), 0);
  EXPECT_EQ(out, "AS4134\n");
}

// The binary itself, with its fixed paths bound to test files in a private
// mount namespace of the child.
class AsnProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / "share");
    std::filesystem::create_directory(dir / "tmp");
  }
  IsolatedResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kBinDir + "/asn"};
    argv.insert(argv.end(), args.begin(), args.end());
    IsolatedRun how;
    how.mounts = {{dir / "share", "/usr/share"}, {dir / "tmp", "/tmp"}};
    return RunIsolated(argv, how);
  }
  TempDir dir;
};

TEST_F(AsnProcess, LooksUpInFixedTableAndWritesFixedResult) {
  WriteText(dir / "share/cnip.csv", kTable);
  auto r = run({"1.2.0.9"});
  if (r.setupFailed) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "AS9808\n");
  EXPECT_EQ(ReadText(dir / "tmp/.asn"),
            R"({"asn":"AS9808","isp":"Mobile \u0026 \"Tietong\" \u003cTT\u003e","ip":"1.2.0.9"})");

  r = run({" 1.0.1.5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "AS0000\n");
  EXPECT_EQ(ReadText(dir / "tmp/.asn"), R"({"asn":"AS0000","isp":"unknown","ip":" 1.0.1.5"})");
}

TEST_F(AsnProcess, ExitsNonZeroWithoutTableOrAddress) {
  auto r = run({"1.0.1.0"});
  if (r.setupFailed) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "open /usr/share/cnip.csv: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "tmp/.asn"));

  WriteText(dir / "share/cnip.csv", kTable);
  r = run({});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("no address"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "tmp/.asn"));
}

}  // namespace
}  // namespace agent::asn
