// Self-update under faults. The daemon's code runs in daemon_harness (a PID
// namespace with a private /tmp and a fast clock), supervising small shell
// scripts that stand in for the worker; packages are real zips over HTTP.
//
//   kill    kill -9 of the daemon, and of the worker, at every step of an
//           update, with a version, with an empty one and with a failing
//           configuration copy
//   disk    the working directory on a small tmpfs filled to a sweep of
//           free-space levels (the first one: full to the brim); then the
//           configuration directory alone on a full tmpfs
//   stress  N updates in a row (default 200), good and bad packages, workers
//           killed at random moments around the hand-off
//
// After every update: the executable is whole and the one the outcome names,
// the configuration is the old or the new one whole, nothing is left behind,
// and the outcome reached exactly one worker (asked again, and again after a
// daemon restart, it is not repeated). Prints the counts; exit status 1 when
// any run ended otherwise. Needs root (namespaces, tmpfs); no broker.
//   build/bench/daemon/update_faults_bench [stress-count] [seed]
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msgq/local_message.hpp"
#include "platform/files.hpp"
#include "platform/proc_table.hpp"
#include "platform/unix_socket.hpp"
#include "publish/download.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace agent;
using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::string readOr(const std::string& path) {
  return platform::FileExists(path) ? ReadText(path) : std::string();
}

// One box: a working directory (optionally on a tmpfs of its own), the
// daemon under the harness, stand-in workers that note their starts outside
// the working directory, so a full disk does not hide them.
class Box {
 public:
  explicit Box(bool smallDisk = false) {
    fs::create_directories(priv());
    if (smallDisk) {
      fs::create_directories(root_ / "agent-new");
      if (::mount("tmpfs", (root_ / "agent-new").c_str(), "tmpfs", 0, "size=48m") != 0)
        throw std::runtime_error("mount tmpfs");
      mounted_ = true;
    }
    work_ = testsupport::MakeWorkDir(root_.path(), {"prod", testsupport::WorkerYaml(root_.path()),
                                                    "download:\n  maxSize: 1000000\n"});
    WriteText(root_ / "uptime", "600.00 1.00\n");
    WriteText(work_ + "/config/extra.yaml", "k: old\n");
    setWorker("v1");
    if (smallDisk &&
        ::mount("tmpfs", (root_ / "agent-new").c_str(), "tmpfs", MS_REMOUNT, "size=2m") != 0)
      throw std::runtime_error("remount tmpfs");
  }
  ~Box() {
    proc_.reset();
    if (mounted_) ::umount2((root_ / "agent-new").c_str(), MNT_DETACH);
  }

  std::string script(const std::string& tag) const {
    return "#!/bin/sh\necho \"" + tag + " $$\" >> " + root_.path() +
           "/starts\nwhile :; do sleep 0.05; done\n";
  }
  void setWorker(const std::string& tag) {
    WriteText(work_ + "/agent.x86", script(tag));
    ::chmod((work_ + "/agent.x86").c_str(), 0755);
  }

  void start(const std::string& crashStep = "-") {
    proc_ = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{DAEMON_HARNESS, root_.path(), priv(), root_ / "uptime", "20",
                                 crashStep, "--", work_ + "/agent.x86", "-D", "prod"},
        root_.path());
    waitFor([&] { return platform::FileExists(priv() + "/agentDeamon.sock"); });
  }
  bool send(int type, const std::string& body) {
    return !msgq::MsgSnd(priv() + "/agentDeamon.sock", type, body);
  }
  // What a worker hears when it asks (253).
  std::optional<std::string> status() {
    const std::string sock = priv() + "/agent.sock";
    (void)platform::RemoveFile(sock);
    auto listener = platform::UnixListen(sock);
    if (!listener) return std::nullopt;
    if (msgq::MsgSnd(priv() + "/agentDeamon.sock", 253, R"({"Agent":"1"})")) return std::nullopt;
    pollfd pfd{listener->get(), POLLIN, 0};
    if (::poll(&pfd, 1, 5000) != 1) return std::nullopt;
    auto conn = platform::UnixAccept(listener->get());
    (void)platform::RemoveFile(sock);
    if (!conn) return std::nullopt;
    auto m = msgq::MsgRcv(conn->get());
    if (!m || m->MsgType != 240) return std::nullopt;
    return m->MsgBody;
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::istringstream in(readOr(root_ / "starts"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool waitStarts(std::size_t n) {
    return waitFor([&] { return starts().size() >= n; });
  }
  std::string lastTag() const {
    auto s = starts();
    return s.empty() ? "" : s.back().substr(0, s.back().find(' '));
  }
  int killWorkers() {
    int n = 0;
    for (const auto& p : platform::ListProcesses()) {
      if (platform::HasArgument(p, work_ + "/agent.x86") && platform::HasArgument(p, "-B")) {
        ::kill(p.pid, SIGKILL);
        ++n;
      }
    }
    return n;
  }
  std::string log() const { return readOr(root_ / "daemon.log"); }
  std::size_t daemonStarts() const { return countOf(log(), "v0.0.42"); }
  // kill -9 of the daemon; the harness starts it again.
  bool restartDaemon() {
    const std::size_t before = daemonStarts();
    const std::size_t n = starts().size();
    ::kill(proc_->Pid(), SIGUSR1);
    return waitFor([&] { return daemonStarts() > before; }) && waitStarts(n + 1);
  }
  int stop() { return proc_->Stop(SIGTERM); }

  const std::string& work() const { return work_; }
  std::string priv() const { return root_ / "ptmp"; }

  // Nothing an update may leave once its outcome is known; the reason, or empty.
  std::string leftovers() const {
    for (const auto& e : fs::directory_iterator(work_)) {
      const std::string name = e.path().filename().string();
      if ((name.rfind("agent.x86.", 0) == 0 && name != "agent.x86.bak") ||
          name.rfind(".~", 0) == 0 || name == "update.pending")
        return "left " + name;
    }
    if (!fs::is_empty(work_ + "/backup")) return "backup/ not empty";
    for (const auto& e : fs::recursive_directory_iterator(work_ + "/config")) {
      if (e.path().filename().string().rfind(".~", 0) == 0) return "left " + e.path().string();
    }
    return {};
  }

 private:
  TempDir root_;
  std::string work_;
  bool mounted_ = false;
  std::unique_ptr<testsupport::BackgroundProcess> proc_;
};

struct Package {
  std::string tag;
  enum Kind { Good, WrongSum, NoExecutable, ExecutableDir, ConfigBlocked } kind = Good;
  std::size_t noise = 0;
};

class Server {
 public:
  Server() { fs::create_directories(dir_.path()); }
  // The update message for a package built for box.
  std::string message(const Box& box, const Package& p, const std::string& taskId,
                      const std::string& version) {
    std::vector<testsupport::ZipEntry> entries;
    if (p.kind == Package::ExecutableDir) {
      entries.push_back({"agent.x86/x", box.script(p.tag), 0755});
    } else if (p.kind != Package::NoExecutable) {
      entries.push_back({"agent.x86", box.script(p.tag), 0755});
    }
    entries.push_back({"config/extra.yaml", "k: " + p.tag + "\n", 0644});
    if (p.kind == Package::ConfigBlocked) entries.push_back({"config/blocked.yaml", "b\n", 0644});
    if (p.noise > 0) {
      std::string noise(p.noise, '\0');
      std::ifstream("/dev/urandom").read(noise.data(), static_cast<std::streamsize>(p.noise));
      entries.push_back({"noise", noise, 0644});
    }
    const std::string zip = dir_ / (p.tag + ".zip");
    testsupport::MakeZip(zip, entries);
    std::string sum = publish::Md5SumFile(zip).Value();
    if (p.kind == Package::WrongSum) sum = std::string(32, 'f');
    return R"({"imageSum":")" + sum + R"(","imageUrl":")" + server_.Url(p.tag + ".zip") +
           R"(","tag":"agent","taskId":")" + taskId + R"(","version":)" + version + "}";
  }

 private:
  TempDir dir_;
  testsupport::HttpServer server_{dir_.path()};
};

// Asks until the outcome of taskId arrives (nothing after 20 s).
std::optional<std::string> awaitOutcome(Box& box, const std::string& taskId) {
  std::optional<std::string> got;
  waitFor([&] {
    auto s = box.status();
    if (s && s->find("\"taskId\":\"" + taskId + "\"") != std::string::npos) got = s;
    return got.has_value();
  });
  return got;
}

// The state after an update whose outcome is agent ("1" new, "2" old); the
// reason it is wrong, or empty.
// The old configuration of a box is "k: old".
std::string checkState(const Box& box, const std::string& agent, const std::string& oldTag,
                       const std::string& newTag) {
  const std::string tag = agent == "1" ? newTag : oldTag;
  if (readOr(box.work() + "/agent.x86") != box.script(tag)) return "executable is not " + tag;
  const std::string config = agent == "1" ? "k: " + newTag + "\n" : "k: old\n";
  if (readOr(box.work() + "/config/extra.yaml") != config) return "configuration is not " + tag;
  return box.leftovers();
}

struct Tally {
  int runs = 0, ok = 0;
  void add(bool good, const std::string& what, const std::string& why) {
    ++runs;
    if (good) {
      ++ok;
    } else {
      std::cout << "  FAIL " << what << ": " << why << "\n";
    }
  }
};

// ---- kill -9 at every step ----

Tally killAtEveryStep(Server& server) {
  const std::vector<std::string> steps = {"wait", "kill", "download", "stage",
                                          "keep", "swap", "config"};
  struct Variant {
    const char* name;
    std::string version;
    bool configFails;
  };
  const std::vector<Variant> variants = {{"version", R"("0.0.41")", false},
                                         {"empty version", R"("")", false},
                                         {"failing configuration copy", R"("0.0.41")", true}};
  Tally t;
  for (const auto& v : variants) {
    for (const std::string who : {"daemon", "worker"}) {
      for (const auto& step : steps) {
        const std::string what = std::string(v.name) + ", " + who + " killed at " + step;
        Box box;
        // The old configuration's name for the package's "blocked.yaml" is a
        // directory: that file cannot be replaced.
        if (v.configFails) fs::create_directories(box.work() + "/config/blocked.yaml/d");
        box.start(who == "daemon" ? step : "worker:" + step);
        std::string why;
        if (!box.waitStarts(1)) why = "no first worker";
        const std::size_t daemons = box.daemonStarts();
        if (why.empty()) {
          box.send(255, server.message(
                            box, {"v2", v.configFails ? Package::ConfigBlocked : Package::Good},
                            "t1", v.version));
          if (!box.waitStarts(2)) why = "no worker after the update";
        }
        std::optional<std::string> outcome;
        if (why.empty() && !(outcome = awaitOutcome(box, "t1"))) why = "no outcome";
        if (why.empty()) {
          const bool daemonCut = box.daemonStarts() > daemons;
          const std::string want = (daemonCut || v.configFails) ? "2" : "1";
          const std::string agent =
              outcome->find(R"("Agent":"1")") != std::string::npos ? "1" : "2";
          if (agent != want) why = "outcome " + agent + ", expected " + want;
          // Asked again: not told twice, and the relay is done with the first answer.
          if (why.empty() && box.status() != R"({"Agent":"3"})") why = "outcome told twice";
          if (why.empty()) why = checkState(box, agent, "v1", "v2");
          if (why.empty() && !box.restartDaemon()) why = "no restart";
          if (why.empty()) {
            auto again = box.status();
            if (!again || again->find("t1") != std::string::npos)
              why = "outcome told after a restart: " + again.value_or("(none)");
          }
          if (why.empty()) why = checkState(box, agent, "v1", "v2");
        }
        t.add(why.empty(), what, why);
        box.stop();
      }
    }
  }
  return t;
}

// ---- full disk ----

Tally fullDisk(Server& server, int& newOnes) {
  Tally t;
  newOnes = 0;
  // Coarse steps, then fine ones around what the package needs (download and
  // unpacked content), where the later steps run out of room.
  std::vector<long long> levels = {0, 4096, 65536, 262144, 524288};
  for (long long b = 598016; b <= 638976; b += 4096) levels.push_back(b);
  levels.push_back(1048576);
  for (const long long freeBytes : levels) {
    const std::string what = "free " + std::to_string(freeBytes) + " bytes";
    Box box(true);
    box.start();
    std::string why;
    if (!box.waitStarts(1)) why = "no first worker";
    // A package of about 300 kB, prepared before the disk fills.
    const std::string msg = server.message(box, {"v2", Package::Good, 300000}, "t1", R"("1.0")");
    struct statvfs sv {};
    ::statvfs(box.work().c_str(), &sv);
    const long long avail = static_cast<long long>(sv.f_bavail) * sv.f_frsize;
    {
      std::ofstream fill(box.work() + "/filler", std::ios::binary);
      const std::string block(4096, 'x');
      for (long long left = avail - freeBytes; left > 0 && fill; left -= 4096)
        fill.write(block.data(), 4096);
    }
    // The brim: whatever is left fills byte by byte.
    if (freeBytes == 0) {
      std::ofstream fill(box.work() + "/filler", std::ios::binary | std::ios::app);
      while (fill.put('x') && fill.flush()) {
      }
    }
    if (why.empty() && !box.send(255, msg)) why = "send failed";
    if (why.empty() && !box.waitStarts(2)) why = "no worker after the update";
    std::optional<std::string> outcome;
    if (why.empty() && !(outcome = awaitOutcome(box, "t1"))) why = "no outcome";
    if (why.empty()) {
      const std::string agent = outcome->find(R"("Agent":"1")") != std::string::npos ? "1" : "2";
      if (agent == "1") ++newOnes;
      if (box.status() != R"({"Agent":"3"})") why = "outcome told twice";
      if (why.empty() && box.lastTag() != (agent == "1" ? "v2" : "v1"))
        why = "the worker runs " + box.lastTag();
      if (why.empty()) why = checkState(box, agent, "v1", "v2");
      std::string failedAt;
      const std::string log = box.log();
      for (const char* text : {"fail to download script :", "fail to backup", "fail to cp"}) {
        if (log.find(text) != std::string::npos) failedAt = std::string(", \"") + text + "\"";
      }
      std::cout << "  " << what << ": outcome " << agent << failedAt << "\n";
    }
    t.add(why.empty(), what, why);
    box.stop();
  }
  // The configuration directory alone on a full file system of its own: the
  // package arrives, its configuration cannot be written.
  for (const long long freeBytes : {0LL, 4096LL}) {
    const std::string what = "configuration directory full, free " + std::to_string(freeBytes);
    Box box;
    const std::string config = box.work() + "/config";
    fs::rename(config, config + ".orig");
    fs::create_directories(config);
    std::string why;
    if (::mount("tmpfs", config.c_str(), "tmpfs", 0, "size=64k") != 0) why = "mount tmpfs";
    for (const auto& e : fs::directory_iterator(config + ".orig"))
      fs::copy_file(e.path(), config + "/" + e.path().filename().string());
    {
      struct statvfs sv {};
      ::statvfs(config.c_str(), &sv);
      std::ofstream fill(config + "/filler", std::ios::binary);
      const long long avail = static_cast<long long>(sv.f_bavail) * sv.f_frsize;
      fill << std::string(static_cast<std::size_t>(std::max(0LL, avail - freeBytes)), 'x');
    }
    if (freeBytes == 0) {
      std::ofstream fill(config + "/filler", std::ios::binary | std::ios::app);
      while (fill.put('x') && fill.flush()) {
      }
    }
    box.start();
    if (why.empty() && !box.waitStarts(1)) why = "no first worker";
    if (why.empty())
      box.send(255, server.message(box, {"v2", Package::Good, 100000}, "t1", R"("")"));
    std::optional<std::string> outcome;
    if (why.empty() && !box.waitStarts(2)) why = "no worker after the update";
    if (why.empty() && !(outcome = awaitOutcome(box, "t1"))) why = "no outcome";
    if (why.empty()) {
      const std::string agent = outcome->find(R"("Agent":"1")") != std::string::npos ? "1" : "2";
      if (agent == "1") ++newOnes;
      if (box.status() != R"({"Agent":"3"})") why = "outcome told twice";
      if (why.empty() && box.lastTag() != (agent == "1" ? "v2" : "v1"))
        why = "the worker runs " + box.lastTag();
      if (why.empty()) why = checkState(box, agent, "v1", "v2");
      const bool cp = box.log().find("fail to cp") != std::string::npos;
      std::cout << "  " << what << ": outcome " << agent << (cp ? ", \"fail to cp\"" : "") << "\n";
    }
    t.add(why.empty(), what, why);
    box.stop();
    ::umount2(config.c_str(), MNT_DETACH);
  }
  return t;
}

// ---- stress ----

struct StressCounts {
  int good = 0, bad = 0, right = 0, wrong = 0, lost = 0, twice = 0, killedAround = 0,
      killedBeforeAsking = 0;
  std::string end;
};

StressCounts stress(Server& server, int n, unsigned seed) {
  StressCounts c;
  std::mt19937 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
  Box box;
  // Packages holding "blocked.yaml" cannot replace this directory.
  fs::create_directories(box.work() + "/config/blocked.yaml/d");
  box.start();
  box.waitStarts(1);
  std::string lastGood = "v1";
  for (int i = 0; i < n; ++i) {
    const std::string tag = "s" + std::to_string(i);
    const std::string task = "t" + std::to_string(i);
    Package p{tag};
    if (!chance(0.6)) {
      p.kind = static_cast<Package::Kind>(1 + std::uniform_int_distribution<>(0, 3)(rng));
    }
    const bool good = p.kind == Package::Good;
    good ? ++c.good : ++c.bad;
    const std::string version = i % 3 == 0 ? R"("")" : "\"1." + std::to_string(i) + "\"";
    const std::size_t before = box.starts().size();
    const std::string msg = server.message(box, p, task, version);
    std::thread killer;
    if (chance(0.5)) {
      // With the clock 20 times faster the daemon's 3-s wait is 150 ms.
      const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<>(0, 400)(rng));
      killer = std::thread([&box, delay, &c] {
        std::this_thread::sleep_for(delay);
        if (box.killWorkers() > 0) ++c.killedAround;
      });
    }
    box.send(255, msg);
    if (killer.joinable()) killer.join();
    box.waitStarts(before + 1);
    for (int k = 0, m = chance(0.3) ? 1 + static_cast<int>(rng() % 2) : 0; k < m; ++k) {
      const std::size_t s = box.starts().size();
      if (box.killWorkers() > 0) ++c.killedBeforeAsking;
      box.waitStarts(s + 1);
    }
    auto outcome = awaitOutcome(box, task);
    if (!outcome) {
      ++c.lost;
      continue;
    }
    const bool one = outcome->find(R"("Agent":"1")") != std::string::npos;
    if (one == good) {
      ++c.right;
    } else {
      ++c.wrong;
      std::cout << "  FAIL " << task << ": outcome " << *outcome << "\n";
    }
    if (one) lastGood = tag;
    auto again = box.status();
    if (again && again->find(task) != std::string::npos) ++c.twice;
  }
  if (readOr(box.work() + "/agent.x86") != box.script(lastGood)) {
    c.end = "executable is not the last good one (" + lastGood + ")";
  } else {
    c.end = box.leftovers();
  }
  box.stop();
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 16u;
  // A mount namespace of our own for the small file systems.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    std::perror("unshare --mount (needs root)");
    return 2;
  }
  Server server;
  bool allGood = true;
  const auto t0 = std::chrono::steady_clock::now();
  const auto secs = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };

  std::cout << "kill -9 at every step of an update:\n";
  const Tally k = killAtEveryStep(server);
  std::cout << "  " << k.ok << "/" << k.runs << " recovered consistently, outcome told once ("
            << secs() << " s)\n";
  allGood = allGood && k.ok == k.runs;

  std::cout << "full working directory:\n";
  int newOnes = 0;
  const Tally d = fullDisk(server, newOnes);
  std::cout << "  " << d.ok << "/" << d.runs << " consistent (" << d.runs - newOnes
            << " rolled back, " << newOnes << " updated) (" << secs() << " s)\n";
  allGood = allGood && d.ok == d.runs;

  std::cout << "stress, " << n << " updates (seed " << seed << "):\n";
  const StressCounts s = stress(server, n, seed);
  std::cout << "  good " << s.good << ", bad " << s.bad << "; outcome right " << s.right
            << ", wrong " << s.wrong << ", never told " << s.lost << ", told twice " << s.twice
            << "; workers killed around the hand-off " << s.killedAround << ", before asking "
            << s.killedBeforeAsking << "\n  end state: "
            << (s.end.empty() ? "last good executable, backup/ empty, no copies left" : s.end)
            << " (" << secs() << " s)\n";
  allGood = allGood && s.wrong == 0 && s.lost == 0 && s.twice == 0 && s.end.empty();
  return allGood ? 0 : 1;
}
