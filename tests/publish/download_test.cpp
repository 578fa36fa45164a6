#include "publish/download.hpp"

#include <sys/stat.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "tests/publish/fixture.hpp"

namespace agent::publish {
namespace {

using namespace std::chrono_literals;
using testing::PublishFixture;
using testsupport::HttpServer;

class DownloadTest : public PublishFixture {};

TEST_F(DownloadTest, AddressIsAPlainConcatenation) {
  EXPECT_EQ(DownloadAddress("http://h/a b.zip?x=1", "ab12"),
            "http://h/a b.zip?x=1?checksum=md5:ab12&archive=zip");
}

TEST_F(DownloadTest, Md5SumFileAndTheNeedsDownloadCheck) {
  const std::string file = tmp / "script.sh", empty = tmp / "empty";
  testsupport::WriteText(file, "echo hi\n");
  testsupport::WriteText(empty, "");
  const std::string sum = BodyMd5("echo hi\n");
  EXPECT_EQ(Md5SumFile(file).Value(), sum);
  EXPECT_EQ(Md5SumFile(empty).Value(), "");
  EXPECT_FALSE(Md5SumFile(tmp / "missing"));
  EXPECT_FALSE(Md5SumFile(tmp.path()));  // a directory cannot be read

  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string target, expected;
    bool need;
  } cases[] = {
      {file, sum, false},         {file, upper, false}, {file, "", true},
      {file, BodyMd5("x"), true}, {empty, sum, true},   {tmp / "missing", sum, true},
      {tmp.path(), sum, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNeedDownload(c.target, c.expected), c.need) << c.target << " " << c.expected;
  }
}

TEST_F(DownloadTest, RetriesWithGrowingWaitsThenSucceeds) {
  const auto sum = ServeScript("s.zip", "run.sh", "echo ok\n");
  http->SetFault(HttpServer::Fault::Error500, 2);
  auto err = DownloadWithRetry(http->Url("s.zip"), sum, bizDir);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(http->Requests(), 3);
  EXPECT_EQ(platform::SleptTotal(), 30s);  // 10 s, then 20 s
  EXPECT_EQ(testsupport::ReadText(bizDir + "run.sh"), "echo ok\n");
}

TEST_F(DownloadTest, TwelveAttemptsThenTheLastError) {
  ServeScript("s.zip", "run.sh", "echo ok\n");
  auto err = DownloadWithRetry(http->Url("s.zip"), std::string(32, '0'), bizDir);
  EXPECT_NE(err.Text().find("checksums did not match"), std::string::npos) << err.Text();
  EXPECT_EQ(http->Requests(), 12);
  EXPECT_EQ(platform::SleptTotal(), 660s);
  EXPECT_FALSE(platform::FileExists(bizDir + "run.sh"));
}

TEST_F(DownloadTest, RestorationFormChmodsEvenAfterTheFinalFailure) {
  const auto sum = ServeScript("s.zip", "run.sh", "echo ok\n");
  EXPECT_TRUE(RestoreDownload("biz", http->Url("s.zip"), sum, bizDir, bizDir + "run.sh"));
  struct stat st {};
  ASSERT_EQ(::stat((bizDir + "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);

  http->SetFault(HttpServer::Fault::Error500);
  EXPECT_FALSE(RestoreDownload("biz", http->Url("s.zip"), sum, bizDir, bizDir + "other.sh"));
  EXPECT_EQ(LogCount("fail to download script :"), 1);
  EXPECT_EQ(LogCount("add exec permission to [" + bizDir + "other.sh  failed, err is "), 1);
  EXPECT_EQ(LogCount(R"("msg":"[biz  Download...]")"), 2);
}

}  // namespace
}  // namespace agent::publish
