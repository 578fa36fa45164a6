// A worker's flow store in a process of its own, for the kill tests: it loads
// the checksum as the worker does at start, runs store or flush steps, names
// every boundary between two changes that reach the disk on standard output,
// and kills itself with SIGKILL at the one numbered KILL_AT.
//   flow_store_child DIR PORT KILL_AT store BODY...
//   flow_store_child DIR PORT KILL_AT flush
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "platform/error.hpp"
#include "report/forward.hpp"
#include "report/state.hpp"

namespace {

int killAt = -1;
int passed = 0;
int pointsFd = 1;

void onPoint(const char* name) {
  const std::string line = std::string(name) + "\n";
  [[maybe_unused]] auto n = ::write(pointsFd, line.data(), line.size());
  if (passed++ == killAt) ::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace agent;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s DIR PORT KILL_AT store BODY...|flush\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string port = argv[2];
  killAt = std::atoi(argv[3]);
  const std::string action = argv[4];
  config::testing::SetConfig(config::ParseYaml("mq:\n  protocol: amqp\n  host: 127.0.0.1\n"
                                               "  port: " +
                                               port + "\n  user: guest\n  passwd: guest\n")
                                 .Value());
  // Standard output carries the points only; the log goes to its file.
  pointsFd = ::dup(1);
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, 1);
  db::InitAt(dir + "/agent.db");
  log::Init(dir + "/agent.log", "debug");
  log::StdoutChanged();
  report::FlowStoreFile = dir + "/f.crypt";
  std::string checksum;
  (void)db::QueryOne("select checksum from flow", {&checksum});
  report::FlowInfoMd5 = checksum;
  report::testing::SetStorePointHook(onPoint);

  if (action == "store") {
    for (int i = 5; i < argc; ++i)
      report::storeStep(argv[i], platform::Error::Make("the broker did not confirm"));
  } else if (action == "flush") {
    msgq::Connection& conn = msgq::NewConnection("publish", "agent", {});
    if (conn.Connect()) return 3;
    report::flushStep(conn);
    (void)conn.Close();
  } else {
    return 2;
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
