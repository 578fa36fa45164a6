// Test harness: temporary directories, running programs, work directories for
// the built agent with encrypted configuration.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace agent::testsupport {

inline const std::string kBinDir = AGENT_BIN_DIR;
inline const std::string kSourceDir = AGENT_SOURCE_DIR;

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv (no shell) in cwd, with stdin empty; kills it after timeout.
// execPath, when given, is the file run while argv[0] stays the invocation name.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::string& execPath = {});

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
// Encrypts text with the file cipher into path.
void WriteEncrypted(const std::string& path, const std::string& text);

// A working directory with the agent binary copied in as agent.x86 and the
// encrypted configuration files config/<env>.yaml and config/vendor.yaml.
struct WorkDirSpec {
  std::string envName = "prod";
  std::string envYaml;
  std::string vendorYaml;
};
std::string MakeWorkDir(const std::string& root, const WorkDirSpec& spec);

// A YAML configuration for a worker under dir (log, db, sn file, plugin and
// business dirs inside dir), with broker settings given.
std::string WorkerYaml(const std::string& dir,
                       const std::map<std::string, std::string>& extra = {});

}  // namespace agent::testsupport
