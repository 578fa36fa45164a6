// Plugin reports through the report socket to a durable queue on the real
// broker, one local message per connection as plugins send them, against a
// raw C relay (accept, one read, amqp_basic_publish) and a Python relay (pika)
// in the same run. Rounds alternate so a busy moment does not land on one side.
// After the rounds, the work a box does for a report beyond what the raw relay
// does is measured step by step alone in this process (the sender's
// credentials, the envelope, the body with the box's identity, the "recv msg"
// record written) and added to the raw relay's CPU per report: the agent's
// floor. The hand-over from the reading loop to the publishing thread is left
// out: alone, a wake-up each time, it costs more than it does in the stream.
//   scripts/broker.sh start &&
//   build/bench/report/report_socket_bench [messages] [rounds] [dev [nolog]]
// Figures on standard error.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/report/raw_amqp.hpp"
#include "bench/report/report_loop.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "msgq/local_message.hpp"
#include "platform/files.hpp"
#include "platform/unix_socket.hpp"
#include "publish/state.hpp"
#include "report/forward.hpp"
#include "tests/support/harness.hpp"

namespace {

using namespace agent;
using Clock = std::chrono::steady_clock;

using bench::Raw;

// A run that dies must not leave a queue behind that every later run also
// fills: the broker drops it after five unused minutes.
long declare(Raw& raw, const std::string& queue, bool passive) {
  amqp_table_entry_t expires;
  expires.key = amqp_cstring_bytes("x-expires");
  expires.value.kind = AMQP_FIELD_KIND_I32;
  expires.value.value.i32 = 300000;
  return raw.Declare(queue, passive, amqp_table_t{1, &expires});
}

// The C baseline: accept, one read, publish the bytes as they came.
class RawRelay {
 public:
  RawRelay(std::string path, std::string key) : path_(std::move(path)), key_(std::move(key)) {
    (void)platform::RemoveFile(path_);
    listen_ = platform::UnixListen(path_).Value().release();
    thread_ = std::thread([this] { run(); });
  }
  ~RawRelay() {
    stop_ = true;
    (void)platform::UnixConnect(path_);
    thread_.join();
    ::close(listen_);
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "raw-relay");
    Raw raw;
    amqp_basic_properties_t props;
    std::memset(&props, 0, sizeof props);
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG;
    props.content_type = amqp_cstring_bytes("Text/plain");
    props.content_encoding = amqp_cstring_bytes("utf-8");
    std::vector<char> buf(81920);
    for (;;) {
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) continue;
      const ssize_t n = ::read(c, buf.data(), buf.size());
      ::close(c);
      if (n <= 0) continue;
      amqp_basic_publish(raw.State(), 1, amqp_cstring_bytes("agent"),
                         amqp_cstring_bytes(key_.c_str()), 0, 0, &props,
                         amqp_bytes_t{static_cast<std::size_t>(n), buf.data()});
    }
  }
  std::string path_, key_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A plugin-like process: n messages, one connection each (connect, write, close).
pid_t startSender(const std::string& path, const std::string& frame, int n, int goFd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const pid_t pid = ::fork();
  if (pid == 0) {
    char c;
    if (::read(goFd, &c, 1) != 1) ::_exit(1);
    for (int i = 0; i < n; ++i) {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
      if (::send(s, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) ::_exit(3);
      ::close(s);
    }
    ::_exit(0);
  }
  return pid;
}

// Messages per second from the sender's start until the queue holds all n.
double runRound(Raw& watch, const std::string& queue, const std::string& path,
                const std::string& frame, int n, const std::function<void(pid_t)>& registerPid) {
  watch.Purge(queue);
  int go[2];
  if (::pipe(go) != 0) return 0;
  const pid_t sender = startSender(path, frame, n, go[0]);
  ::close(go[0]);
  registerPid(sender);
  const auto t0 = Clock::now();
  [[maybe_unused]] auto w = ::write(go[1], "x", 1);
  ::close(go[1]);
  long count = 0, seen = -1;
  // A side that dropped reports is given up on once its queue stops growing.
  auto moved = t0;
  while ((count = declare(watch, queue, true)) < n &&
         Clock::now() - moved < std::chrono::seconds(5)) {
    if (count != seen) seen = count, moved = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::chrono::duration<double> d = Clock::now() - t0;
  int st = 0;
  ::waitpid(sender, &st, 0);
  if (count < n) {
    std::fprintf(stderr, "  only %ld of %d messages arrived at %s\n", count, n, path.c_str());
    return 0;
  }
  return n / d.count();
}

// Thread ids of this process's threads named name.
std::vector<int> threadsNamed(const std::string& name) {
  std::vector<int> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    if (testsupport::ReadText(t.path() / "comm") == name + "\n")
      out.push_back(std::stoi(t.path().filename().string()));
  }
  return out;
}

// CPU time (ns, from schedstat) of every thread of this process, by thread id,
// with its name.
std::map<int, std::pair<std::string, std::int64_t>> threadCpu() {
  std::map<int, std::pair<std::string, std::int64_t>> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = testsupport::ReadText(t.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string stat = testsupport::ReadText(t.path() / "schedstat");
    if (stat.empty()) continue;
    out[std::stoi(t.path().filename().string())] = {name, std::stoll(stat)};
  }
  return out;
}

// Adds what each thread that counts spent between two snapshots to byName.
void addCpu(const std::map<int, std::pair<std::string, std::int64_t>>& before,
            const std::map<int, std::pair<std::string, std::int64_t>>& after,
            const std::function<bool(int)>& counts, std::map<std::string, std::int64_t>& byName) {
  for (const auto& [tid, v] : after) {
    if (!counts(tid)) continue;
    const auto it = before.find(tid);
    const std::int64_t d = v.second - (it == before.end() ? 0 : it->second.second);
    if (d > 0) byName[v.first] += d;
  }
}

// CPU (ns) of the calling thread.
std::int64_t threadNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Microseconds of the calling thread's CPU per run of once.
template <typename F>
double perRun(int n, F&& once) {
  const std::int64_t t0 = threadNs();
  for (int i = 0; i < n; ++i) once();
  return static_cast<double>(threadNs() - t0) / 1e3 / n;
}

struct Floor {
  const char* what;
  double us;
};

// What the box must do for a report beyond accepting, reading and publishing
// it, each step alone: the floor the agent is held to beside the raw relay.
std::vector<Floor> reportFloors(const std::string& dir, const std::string& frame,
                                const std::string& body, int n) {
  std::vector<Floor> out;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    out.push_back({"sender's credentials (SO_PEERCRED)", perRun(n, [&] {
                     ucred c{};
                     socklen_t len = sizeof c;
                     (void)::getsockopt(pair[0], SOL_SOCKET, SO_PEERCRED, &c, &len);
                   })});
    ::close(pair[0]);
    ::close(pair[1]);
  }
  out.push_back({"envelope decoded", perRun(n, [&] {
                   auto m = msgq::DecodeLocalMessage(frame);
                   if (m.MsgBody.empty()) std::abort();
                 })});
  out.push_back({"body with the box's identity", perRun(n, [&] {
                   if (!report::ForwardBody(body)) std::abort();
                 })});
  // The record's bytes as the agent writes them, one write(2) each.
  const std::string record = log::FormatRecord(log::Level::Info, "report/socket_loop.cpp", 342,
                                               "recv msg " + body + "===1===4242", 1765843200);
  const int fd =
      ::open((dir + "/floor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    out.push_back({"\"recv msg\" record, one write(2)", perRun(n, [&] {
                     if (::write(fd, record.data(), record.size()) < 0) std::abort();
                   })});
    ::close(fd);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // "dev": only the raw relay's and the agent's devinfo rounds, so system
  // calls counted from outside (perf stat --per-thread) are those of the
  // measured reports.
  const bool devOnly = argc > 3 && std::string(argv[3]) == "dev";
  // "nolog": the agent logs at error level, without the "recv msg" line every
  // report gets as deployed, to show that line's share.
  const bool noLog = argc > 4 && std::string(argv[4]) == "nolog";
  testsupport::TempDir dir;
  bench::PrepareAgent(dir.path(), 5672, "BENCH", noLog ? "error" : "info");
  const std::string id = msgq::Sn.substr(msgq::Sn.size() - 8);

  Raw watch;
  if (!watch.Ok()) {
    std::fprintf(stderr, "broker not reachable: scripts/broker.sh start\n");
    return 1;
  }
  // The plugins' report kinds: device information, and registration reports
  // (published with broker confirms).
  const std::string devKey = "agent.report.devinfo", regKey = "agent.report.regedt";
  const std::string devQueue = "bench.report.dev." + id, regQueue = "bench.report.reg." + id;
  declare(watch, devQueue, false);
  declare(watch, regQueue, false);
  // On a fresh broker the agent's exchange is not there yet: a failed bind
  // would close the channel and leave the next call waiting for ever.
  if (!watch.DeclareExchange("agent", "topic") || !watch.Bind(devQueue, "agent", devKey) ||
      !watch.Bind(regQueue, "agent", regKey)) {
    std::fprintf(stderr, "cannot bind the report queues\n");
    return 1;
  }

  // The agent's report socket with a registered plugin as the sender.
  if (bench::StartReportLoop() == nullptr) return 1;
  auto asPlugin = [](pid_t pid) {
    std::lock_guard lk(publish::Mutex);
    publish::PluginCmdMap["bench"] = {1, pid};
  };
  auto nobody = [](pid_t) {};

  const std::string body =
      R"({"cpu":{"cores":4,"load":[0.51,0.42,0.40],"model":"ARMv8 Processor rev 4"},)"
      R"("disk":{"total":31260487680,"used":8123912192},"mem":{"total":4071337984,)"
      R"("used":1187909632},"net":[{"name":"eth0","rx":123456789,"tx":98765432}],)"
      R"("time":1765843200,"uptime":86400.5})";
  const std::string devFrame = msgq::EncodeLocalMessage(1, body);
  const std::string regFrame = msgq::EncodeLocalMessage(5, body);
  const std::string rawPath = dir / "raw.sock", pyPath = dir / "py.sock";

  // The Python relay runs when pika is there.
  pid_t py = -1;
  if (!devOnly && ::access("/usr/bin/python3", X_OK) == 0 &&
      std::system("/usr/bin/python3 -c 'import pika' 2>/dev/null") == 0) {
    py = ::fork();
    if (py == 0) {
      ::execl("/usr/bin/python3", "python3", AGENT_PY_RELAY, pyPath.c_str(), devKey.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !platform::FileExists(pyPath); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<double> agent, raw, python, reg;
  // CPU of every thread of the agent's side (the loop, its helpers, the
  // publish connection's pump) and of the raw relay's one, over the devinfo
  // rounds; the bench's own thread (waiting for the queue) is left out.
  std::map<std::string, std::int64_t> agentCpu, rawCpu;
  {
    RawRelay relay(rawPath, devKey);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<int> rawTids = threadsNamed("raw-relay");
    const int self = static_cast<int>(::gettid());
    const auto isRaw = [&rawTids](int tid) {
      return std::find(rawTids.begin(), rawTids.end(), tid) != rawTids.end();
    };
    const auto isAgent = [&](int tid) { return tid != self && !isRaw(tid); };
    std::fprintf(stderr,
                 "pid %d, raw relay thread %d; agent threads:", static_cast<int>(::getpid()),
                 rawTids.empty() ? 0 : rawTids.front());
    for (const auto& [tid, v] : threadCpu())
      if (isAgent(tid)) std::fprintf(stderr, " %s %d", v.first.c_str(), tid);
    std::fprintf(stderr, "\n");
    for (int r = 0; r < rounds; ++r) {
      auto c0 = threadCpu();
      raw.push_back(runRound(watch, devQueue, rawPath, devFrame, n, nobody));
      addCpu(c0, threadCpu(), isRaw, rawCpu);
      c0 = threadCpu();
      agent.push_back(runRound(watch, devQueue, msgq::AgentSocketPath, devFrame, n, asPlugin));
      addCpu(c0, threadCpu(), isAgent, agentCpu);
      if (py > 0) python.push_back(runRound(watch, devQueue, pyPath, devFrame, n, nobody));
      if (!devOnly)
        reg.push_back(runRound(watch, regQueue, msgq::AgentSocketPath, regFrame, n, asPlugin));
    }
  }
  if (py > 0) {
    ::kill(py, SIGTERM);
    ::waitpid(py, nullptr, 0);
  }
  watch.Delete(devQueue);
  watch.Delete(regQueue);

  const double a = median(agent), c = median(raw), p = median(python), g = median(reg);
  std::fprintf(stderr, "%d reports of %zu bytes per round, %d rounds, medians:\n", n, body.size(),
               rounds);
  std::fprintf(stderr, "  raw C relay       %8.0f/s\n", c);
  if (py > 0) std::fprintf(stderr, "  Python relay      %8.0f/s\n", p);
  std::fprintf(stderr, "  agent (devinfo)   %8.0f/s  = %.2f of raw C", a, c > 0 ? a / c : 0);
  if (py > 0 && p > 0) std::fprintf(stderr, ", %.2f x Python", a / p);
  std::fprintf(stderr, "\n  agent (regedt, confirmed) %8.0f/s = %.2f of raw C\n", g,
               c > 0 ? g / c : 0);
  const double perReport = 1e3 * rounds * n;
  auto show = [perReport](const char* side, const std::map<std::string, std::int64_t>& byName) {
    std::int64_t sum = 0;
    std::fprintf(stderr, "  CPU per report (devinfo), %s:", side);
    for (const auto& [name, ns] : byName) {
      sum += ns;
      // Threads that only woke for a timer now and then are noise.
      if (static_cast<double>(ns) / perReport >= 0.05)
        std::fprintf(stderr, " %s %.2f us,", name.c_str(), static_cast<double>(ns) / perReport);
    }
    std::fprintf(stderr, " all %.2f us\n", static_cast<double>(sum) / perReport);
    return static_cast<double>(sum) / perReport;
  };
  const double agentUs = show("agent", agentCpu), rawUs = show("raw relay", rawCpu);
  std::fprintf(stderr, "  agent CPU per report = %.2f x the raw relay's\n",
               rawUs > 0 ? agentUs / rawUs : 0);
  double floorUs = rawUs;
  std::fprintf(stderr, "  floors beside the raw relay's %.2f us, each alone (CPU a report):\n",
               rawUs);
  for (const auto& f : reportFloors(dir.path(), devFrame, body, n)) {
    std::fprintf(stderr, "    %-40s %6.2f us\n", f.what, f.us);
    floorUs += f.us;
  }
  std::fprintf(stderr,
               "  the agent's floor %.2f us = %.2f x the raw relay's; the agent = %.2f x its "
               "floor\n",
               floorUs, rawUs > 0 ? floorUs / rawUs : 0, floorUs > 0 ? agentUs / floorUs : 0);
  std::error_code ec;
  std::filesystem::remove_all(dir.path(), ec);
  std::_Exit(0);  // the report socket loop never returns
}
