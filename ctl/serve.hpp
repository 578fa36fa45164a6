// Serves one archive over HTTP while the boxes fetch it, so a one-off script
// needs no web server of its own. One thread polls every connection: idle
// clients hold nobody up.
#pragma once

#include <memory>
#include <string>

#include "ctl/tasks.hpp"
#include "platform/error.hpp"

namespace agent::ctl {

class ArchiveServer {
 public:
  // Listens on "HOST:PORT" and answers GET /<taskId>/<archive name> only.
  static platform::Result<std::unique_ptr<ArchiveServer>> Start(const std::string& hostPort,
                                                                const std::string& taskId,
                                                                Archive archive);
  ~ArchiveServer();
  ArchiveServer(const ArchiveServer&) = delete;
  ArchiveServer& operator=(const ArchiveServer&) = delete;
  // The URL the boxes fetch.
  const std::string& Url() const { return url_; }
  // Whole archives sent, and downloads under way now.
  std::int64_t Served() const;
  std::int64_t Busy() const;

  struct Impl;

 private:
  ArchiveServer() = default;
  std::unique_ptr<Impl> impl_;
  std::string url_;
};

// "HOST:PORT" split; PORT 1..65535 (0 only when allowed, for a port the system picks).
platform::Error SplitHostPort(const std::string& hostPort, std::string& host, int& port);

}  // namespace agent::ctl
