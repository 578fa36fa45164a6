// One pass over /proc: what the agent needs to stop processes by what they
// run, without starting pkill, killall or ps. Matching is done by the caller
// on whole arguments or path components, never on substrings, so a name can
// not stop an unrelated process by accident.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace agent::platform {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string comm;               // /proc/PID/comm (at most 15 bytes)
  std::string exe;                // target of /proc/PID/exe; empty when unreadable
  std::vector<std::string> argv;  // /proc/PID/cmdline split at NUL; empty for kernel threads
};

// Which /proc files a pass reads: each costs system calls per process, and
// most callers need only one or two of them.
enum ProcessFields : unsigned {
  kProcParent = 1,   // ppid, from stat
  kProcComm = 2,     // comm
  kProcCmdline = 4,  // argv
  kProcExe = 8,      // exe
  kProcAll = 15,
};

// Every process that is visible now, with the fields asked for. Processes
// that end during the pass are left out; kernel threads come with an empty argv.
std::vector<ProcessInfo> ListProcesses(unsigned fields = kProcAll);

// Sends sig to every listed process for which match is true, except this
// process and its parent (the worker and the daemon never stop themselves this
// way). Returns how many were signalled; a process that ended meanwhile is not
// counted.
int SignalMatching(const std::function<bool(const ProcessInfo&)>& match, int sig,
                   unsigned fields = kProcAll);

// True when path is one of argv's arguments as a whole (argv[0] included).
bool HasArgument(const ProcessInfo& p, const std::string& path);

}  // namespace agent::platform
