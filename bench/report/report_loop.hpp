// The worker's report socket in a benchmark process, set up as a box runs it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "msgq/identity.hpp"
#include "msgq/local_message.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/task.hpp"
#include "report/socket_loop.hpp"
#include "report/state.hpp"

namespace agent::bench {

// The broker on 127.0.0.1:port, the identity snPrefix-<8 hex digits>, and the
// database, log, flow store and report socket in dir. At the "info" level
// every report logs "recv msg " as deployed; standard output is the null
// device as the worker has it, so figures go to standard error. The uptime is
// past the boot window and docker runs, so no restoration is started.
inline void PrepareAgent(const std::string& dir, int port, const std::string& snPrefix,
                         const std::string& logLevel = "info") {
  config::testing::SetConfig(
      config::ParseYaml("mq:\n  protocol: amqp\n  host: 127.0.0.1\n  port: " +
                        std::to_string(port) + "\n  user: guest\n  passwd: guest\n")
          .Value());
  msgq::Sn = snPrefix + "-" + platform::UuidV4().substr(0, 8);
  msgq::Vendor = "v", msgq::Organization = "o", msgq::Pipe = "p";
  db::InitAt(dir + "/agent.db");
  log::Init(dir + "/agent.log", logLevel);
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 1);
    log::StdoutChanged();
  }
  report::FlowStoreFile = dir + "/f.crypt";
  report::UptimeFile = dir + "/uptime";
  (void)platform::WriteFile(report::UptimeFile, "1000.00 1.00\n");
  report::DockerCountCommand = {"/bin/sh", "-c", "echo 3"};
  msgq::AgentSocketPath = dir + "/agent.sock";
}

// Connects the publish connection and runs the report socket loop on a task of
// its own, once the socket is there; nullptr when the broker cannot be reached.
inline msgq::Connection* StartReportLoop() {
  msgq::Connection& conn = msgq::NewConnection("publish", "agent", {});
  if (conn.Connect()) return nullptr;
  platform::Go("LoopRecvPluginMsg", [&conn] { report::LoopRecvPluginMsg(conn); });
  while (!platform::FileExists(msgq::AgentSocketPath))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return &conn;
}

}  // namespace agent::bench
