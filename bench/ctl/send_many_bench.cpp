// `agentctl send --async` to N serials (default 10,000): the tool's time
// from spawn to exit, which covers the results queue, the record and every
// task message published. One queue bound to every box's task key stands in for
// the fleet, so nothing comes back as unroutable. Needs the broker
// (scripts/broker.sh start, or inside scripts/sandbox.sh):
//   build/bench/ctl/send_many_bench [serials]
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

int main(int argc, char** argv) {
  using namespace agent;
  using Clock = std::chrono::steady_clock;
  const int n = argc > 1 ? std::stoi(argv[1]) : 10000;
  if (!testsupport::BrokerUp()) {
    std::cerr << "no broker\n";
    return 1;
  }
  testsupport::TempDir dir;
  std::string sns;
  for (int i = 0; i < n; ++i) sns += "BENCH" + std::to_string(100000 + i) + "\n";
  testsupport::WriteText(dir / "sns", sns);
  testsupport::WriteText(
      dir / "task.json",
      R"({"tag":"t","signal":"run","scriptType":"command","scriptAddr":"/bin/true"})");
  const std::string sink = "bench.send-many";
  {
    testsupport::BrokerClient c;
    c.DeclareExchange("agent", "topic");
    c.DeleteQueue(sink);
    c.DeclareQueue(sink, false);
    c.Bind(sink, "agent", "*.agent.publish.system");
  }
  const auto start = Clock::now();
  const auto r = testsupport::RunProgram(
      {testsupport::kBinDir + "/agentctl", "send", "--async", "--task", dir / "task.json",
       "--sn-file", dir / "sns", "--broker", "amqp://guest:guest@127.0.0.1:5672/"},
      {}, std::chrono::seconds(120));
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  const auto q = testsupport::BrokerCtl({"-q", "list_queues", "name", "messages"}).out;
  const auto at = q.find(sink + "\t");
  const long long routed =
      at == std::string::npos ? -1 : std::stoll(q.substr(at + sink.size() + 1));
  std::printf(
      "%d serials: the tool ran %.2f s from spawn to exit, of which 0.50 s is its fixed "
      "wait for unroutable tasks to come back; %lld tasks routed; exit %d\n",
      n, total, routed, r.status);
  testsupport::BrokerClient().DeleteQueue(sink);
  return r.status;
}
