#include "tests/support/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/cipher.hpp"

extern char** environ;

namespace agent::testsupport {

TempDir::TempDir() {
  char tmpl[] = "/tmp/agent-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     std::chrono::milliseconds timeout, const std::string& execPath) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, execPath.empty() ? cargv[0] : execPath.c_str(), &fa, nullptr,
                              cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  RunResult r;
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // The streams may close long before the process ends (a worker points them
  // at the null device): wait for the process itself within the same deadline.
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (killed) r.err += "\n[killed after timeout]";
  return r;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void WriteEncrypted(const std::string& path, const std::string& text) {
  WriteText(path, config::EncryptBytes(text));
}

std::string MakeWorkDir(const std::string& root, const WorkDirSpec& spec) {
  namespace fs = std::filesystem;
  const std::string dir = root + "/agent-new";
  fs::create_directories(dir + "/config");
  fs::copy_file(kBinDir + "/agent.x86", dir + "/agent.x86", fs::copy_options::overwrite_existing);
  if (!spec.envYaml.empty())
    WriteEncrypted(dir + "/config/" + spec.envName + ".yaml", spec.envYaml);
  if (!spec.vendorYaml.empty()) WriteEncrypted(dir + "/config/vendor.yaml", spec.vendorYaml);
  return dir;
}

std::string WorkerYaml(const std::string& dir, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> v = {
      {"mq.protocol", "amqp"}, {"mq.host", "127.0.0.1"}, {"mq.port", "5672"},
      {"mq.user", "guest"},    {"mq.passwd", "guest"},   {"heart.time", "60"},
  };
  for (const auto& [k, val] : extra) v[k] = val;
  std::string y;
  y += "log:\n  file: \"" + dir + "/agent.log\"\n  level: debug\n  version: \"1.2.3\"\n";
  y += "  pluginDir: plugins/\n  businessDir: business/\n";
  y += "logDaemon:\n  file: \"" + dir + "/daemon.log\"\n  level: info\n";
  y += "db:\n  file: \"" + dir + "/agent.db\"\n";
  y += "mq:\n  protocol: " + v["mq.protocol"] + "\n  host: \"" + v["mq.host"] +
       "\"\n  port: " + v["mq.port"] + "\n  user: " + v["mq.user"] +
       "\n  passwd: " + v["mq.passwd"] + "\n  snFile: \"" + dir + "/sn\"\n";
  y += "info:\n  vendor: xy\n  organization: org1\n  pipe: pipe1\n  mode: arm\n";
  y += "heart:\n  time: " + v["heart.time"] + "\n";
  return y;
}

}  // namespace agent::testsupport
