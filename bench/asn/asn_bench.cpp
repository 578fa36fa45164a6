// Times whole `asn` runs on a 100,000-line range table whose only match is the
// last line, against `cat` reading the same file, interleaved in one run.
//
//   asn_bench [rounds]
//
// The table lives in a temporary directory; a child process enters a private
// mount namespace, binds it over /usr/share and a scratch directory over /tmp,
// and does the timing there, so the host's files are never touched.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kLines = 100000;
constexpr char kQuery[] = "223.5.5.5";
constexpr char kExpected[] = "AS37963\n";

std::string dotted(unsigned v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

void writeTable(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const unsigned base = 1u << 24;  // 1.0.0.0
  for (unsigned i = 0; i + 1 < kLines; ++i) {
    const unsigned first = base + i * 256;
    out << dotted(first) << '\t' << dotted(first + 255) << '\t' << 4134 + i % 1000
        << "\tCN\tCarrier " << i % 500 << " Network Co.,Ltd.\n";
  }
  out << "223.5.5.0\t223.5.5.255\t37963\tCN\tHangzhou Alibaba Advertising Co.,Ltd.\n";
}

// Runs argv with standard output to fd (or the null device) and waits for it.
bool run(const std::vector<std::string>& argv, int outFd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* const noEnv[] = {nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), noEnv);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double timedRun(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  if (!run(argv)) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int measure(const std::string& dir, int rounds) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount((dir + "/share").c_str(), "/usr/share", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount((dir + "/tmp").c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("private mount namespace (run as root)");
    return 1;
  }
  const std::vector<std::string> asn{AGENT_ASN_BIN, kQuery};
  const std::vector<std::string> cat{"/bin/cat", "/usr/share/cnip.csv"};

  // The lookup must walk to the last line and find it.
  FILE* probe = std::tmpfile();
  if (probe == nullptr || !run(asn, ::fileno(probe))) {
    std::fprintf(stderr, "asn failed\n");
    return 1;
  }
  char got[64] = {};
  std::rewind(probe);
  const std::size_t n = std::fread(got, 1, sizeof got - 1, probe);
  std::fclose(probe);
  if (std::string(got, n) != kExpected) {
    std::fprintf(stderr, "asn printed %.*s, expected %s", static_cast<int>(n), got, kExpected);
    return 1;
  }

  for (int i = 0; i < 3; ++i) timedRun(cat), timedRun(asn);  // warm the page cache
  std::vector<double> catMs, asnMs;
  for (int i = 0; i < rounds; ++i) {
    catMs.push_back(timedRun(cat));
    asnMs.push_back(timedRun(asn));
  }
  const double c = median(catMs), a = median(asnMs);
  std::printf("asn whole-process lookup, %d-line table (%.1f MB), %d rounds\n", kLines,
              static_cast<double>(std::filesystem::file_size("/usr/share/cnip.csv")) / 1e6, rounds);
  std::printf("cat  median %.2f ms  min %.2f ms\n", c,
              *std::min_element(catMs.begin(), catMs.end()));
  std::printf("asn  median %.2f ms  min %.2f ms\n", a,
              *std::min_element(asnMs.begin(), asnMs.end()));
  std::printf("ratio asn/cat (medians): %.2f\n", a / c);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  char tmpl[] = "/tmp/asn-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  std::filesystem::create_directory(dir + "/share");
  std::filesystem::create_directory(dir + "/tmp");
  writeTable(dir + "/share/cnip.csv");

  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int rc = measure(dir, rounds);
    std::fflush(stdout);
    ::_exit(rc);
  }
  int status = 1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
