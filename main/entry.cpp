#include "main/entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "config/config.hpp"
#include "log/log.hpp"
#include "main/daemon.hpp"
#include "msgq/identity.hpp"
#include "platform/files.hpp"
#include "version.hpp"

namespace agent::main {
namespace {

constexpr const char* kWorkDirFallback = "/writable/agent-new/";
constexpr const char* kRootDirFallback = "/writable/";

// The cleaned absolute directory of argv0, or an error text.
bool absoluteDir(std::string_view argv0, std::string& dir, std::string& err) {
  std::string path(argv0);
  std::string parent;
  const auto slash = path.rfind('/');
  parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (parent.empty() || parent[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      err = std::strerror(errno);
      return false;
    }
    parent = std::string(cwd) + "/" + parent;
  }
  dir = CleanPath(parent);
  for (auto& c : dir) {
    if (c == '\\') c = '/';
  }
  return true;
}

void printUsage() { std::cout << kUsage << std::endl; }

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const auto part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string getCurrentDirectory(std::string_view argv0) {
  std::string dir, err;
  if (!absoluteDir(argv0, dir, err)) {
    std::cout << "fail to get workdir: " << err << std::endl;
    return kWorkDirFallback;
  }
  return dir == "/" ? dir : dir + "/";
}

std::string getCurrentRootDirectory(std::string_view argv0) {
  std::string dir, err;
  if (!absoluteDir(argv0, dir, err)) {
    std::cout << "fail to get workdir: " << err << std::endl;
    return kRootDirFallback;
  }
  if (dir == "/") {
    std::cout << "do not run it on /" << std::endl;
    std::exit(0);
  }
  return dir.substr(0, dir.rfind('/')) + "/";
}

int Run(const std::vector<std::string>& args) {
  log::InstallFatalHandler();
  const std::string argv0 = args.empty() ? std::string() : args[0];
  WorkDir = getCurrentDirectory(argv0);
  RootDir = getCurrentRootDirectory(argv0);
  if (args.size() < 2) {
    printUsage();
    return 0;
  }
  if (args[1] == "-v") {
    std::cout << "agent.x86 VERSION: " << kVersion << std::endl;
    auto [file, level] =
        config::InitConfig(WorkDir + "config/prod.yaml", WorkDir + "config/vendor.yaml", "log");
    log::Init(file, level);
    std::cout << "prod.yaml VERSION: " << config::RequireString("log.version") << std::endl;
    return 0;
  }
  msgq::SetDirectories(WorkDir, RootDir);
  (void)platform::MakeDir(WorkDir + "backup", 0666);
  if (args.size() < 3) {
    printUsage();
    return 0;
  }
  const std::string profile = WorkDir + "config/" + args[2] + ".yaml";
  const std::string vendorFile = WorkDir + "config/vendor.yaml";
  const std::string& mode = args[1];
  if (mode == "-D") {
    if (args.size() != 3 && args.size() != 4) {
      printUsage();
      return 0;
    }
    RunDaemon(args, profile, vendorFile);
  }
  if (mode == "-B") {
    if (args.size() != 3 && args.size() != 4) {
      printUsage();
      return 0;
    }
    RunWorker(args, profile, vendorFile);
  }
  return 0;
}

}  // namespace agent::main
