// The one way the agent starts programs: posix_spawn from an argument vector
// (no shell), standard input from the null device, standard output and error
// each captured into memory or sent to the null device, and no descriptor of
// the agent leaking into the child besides those three.
//
// Wait waits for the process, not for its output: a child that leaves a
// background process holding its stdout must not keep the caller waiting.
// Wait reads the output itself while the process runs (on kernels without
// pidfd, a reader task does); once the process has exited what is already in
// the pipes is taken and the rest is left. Call Wait soon after Start: until
// then a child writing more than a pipe holds is blocked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace agent::platform {

enum class Stream { Capture, Null };

struct SpawnOptions {
  Stream out = Stream::Capture;
  Stream err = Stream::Capture;
  // Look argv[0] up in PATH when it holds no "/" (for the box's tools).
  bool searchPath = false;
  // Working directory of the child; empty keeps the agent's.
  std::string cwd;
  // Most bytes kept of each captured stream (0: no limit). The rest is read
  // and dropped, so a child that writes without end neither blocks nor fills
  // the agent's memory.
  std::size_t captureLimit = 0;
};

class Process {
 public:
  // A program that cannot be started (missing, not executable, bad format) is
  // an error here, never an exit status.
  static Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                const SpawnOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for the process to end and returns the raw wait status (exit code in
  // bits 8-15, terminating signal in the low 7 bits). A second call returns
  // the same status.
  Result<int> Wait();
  // What was captured; complete once Wait has returned.
  std::string Stdout() const;
  std::string Stderr() const;
  // True when the stream wrote more than captureLimit bytes.
  bool StdoutCut() const;
  bool StderrCut() const;

  struct Capture;

 private:
  Process() = default;
  pid_t pid_ = -1;
  bool waited_ = false;
  int status_ = 0;
  std::shared_ptr<Capture> capture_;
};

// The exit code in a raw wait status; 0 when the process was killed by a signal.
inline int ExitCodeOf(int rawStatus) { return (rawStatus >> 8) & 0xff; }

struct RunOutput {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
};

// Starts argv and waits for its end, with both streams captured.
Result<RunOutput> Run(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace agent::platform
