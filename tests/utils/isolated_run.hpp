// Runs a built tool with a chosen umask and, when asked, in a private mount
// namespace, so a tool with fixed paths reads and writes test files without
// touching the host's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace agent::testsupport {

struct BindMount {
  std::string source;
  std::string target;
};

struct IsolatedRun {
  std::optional<mode_t> umask;
  // Applied in order; a source under a directory mounted over earlier is
  // resolved in the new view, so bind over /tmp last.
  std::vector<BindMount> mounts;
};

struct IsolatedResult {
  int status = -1;           // exit status, or -1 when the child did not exit
  bool setupFailed = false;  // no namespace or a mount failed: skip, don't fail
  std::string out;           // standard output
};

IsolatedResult RunIsolated(const std::vector<std::string>& argv, const IsolatedRun& how);

}  // namespace agent::testsupport
