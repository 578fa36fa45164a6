// A deployment engine on real parts: a SQLite file, a business directory with
// real scripts, a real HTTP server for archives, and a log file to read back.
// The clock runs fast; SleptTotal shows the schedule.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "msgq/connection.hpp"
#include "publish/task_message.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_server.hpp"

namespace agent::publish::testing {

class PublishFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A "publish" connection that never connects: reports are attempted and
  // fail, as with a broker that is down. Lives for the whole process because
  // report tasks may outlive a test.
  static msgq::Connection& Offline();

  // An executable script in the business directory; returns its path.
  std::string Script(const std::string& name, const std::string& body) const;
  // A zip archive on the HTTP server holding name with body; returns the
  // archive's MD5 (the body's MD5 is BodyMd5).
  std::string ServeScript(const std::string& zipName, const std::string& name,
                          const std::string& body) const;
  static std::string BodyMd5(const std::string& body);

  // A business task for the script at scriptAddr.
  MqMsg Task(const std::string& taskId, const std::string& tag, const std::string& signal,
             const std::string& scriptAddr, const std::string& param) const;

  std::string Log() const;
  int LogCount(const std::string& msg) const;
  std::string Lines(const std::string& file) const;
  // One integer from a query.
  long long Int(const std::string& sql, const std::vector<std::string>& args = {}) const;
  std::string Text(const std::string& sql, const std::vector<std::string>& args = {}) const;
  // Inserts a business row as the intake writes it.
  void BusinessRow(const std::string& id, const std::string& name, const std::string& param,
                   int status, const std::string& url = "", const std::string& sum = "",
                   const std::string& binSum = "") const;

  testsupport::TempDir tmp;
  std::string bizDir;  // ends in "/"
  std::string served;
  std::string logFile;
  std::unique_ptr<testsupport::HttpServer> http;
};

}  // namespace agent::publish::testing
