// The daemon: keeps exactly one worker running, takes a backup of the
// executable and puts it back every 30th start, and hands each new worker its
// start status. Its state is shared by the supervision loop, the relay task
// (which also runs the self-update) and the stop handler, under one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgq/plugin_status.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace agent::main {

struct DaemonState {
  int IsRunning = 1;
  int RestartCount = 0;
  // The running worker; 0 once it has ended (and before the first start), so
  // nothing signals an id that may have been reused.
  int PID = 0;
  std::string SrcFile;
  std::string DestFile;
  // The current worker's status record; none before the first start.
  std::optional<platform::Json> MsgJson;
  // The outcome of a self-update, until a worker of this daemon has been told.
  std::optional<platform::Json> UpdateStatusRet;
  // Counts outcomes, so the relay clears only the one it handed over.
  std::uint64_t OutcomeSerial = 0;
  // MsgJson is the outcome with this serial (0: an ordinary start status).
  std::uint64_t MsgJsonOutcome = 0;
  // The current worker's own start status, its record once the outcome is told.
  platform::Json StartStatus;
  // The last plugin table a worker sent, until it has been acted on.
  std::string PluginCmdMapStr;
  msgq::PluginTable PluginCmdMap;
  // Set by the stop handler: no further worker is started.
  bool Stopping = false;
};

inline std::mutex DaemonMutex;
inline DaemonState Daemon;

// A pending self-update (mode 0600): the update record, and once the update
// has ended its outcome, until a worker has been told. Lets a daemon that died
// in the middle of an update roll back and still report the outcome.
inline constexpr std::string_view kUpdateJournal = "update.pending";

// Test-only: called with the name of each self-update step as it completes.
inline std::function<void(std::string_view)> UpdateStepHook;

// The daemon role; never returns.
[[noreturn]] void RunDaemon(const std::vector<std::string>& args, const std::string& profile,
                            const std::string& vendorFile);

// Copies a file over destinationFile (0755) through a temporary file in the
// same directory, so the destination is at every instant whole.
void copyFile(const std::string& sourceFile, const std::string& destinationFile);

// Writes data to path atomically: a temporary file beside it, fsync, rename,
// fsync of the directory.
platform::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Relay on the daemon socket; never returns.
void LoopRecvAgentMsg();

// The self-update for a type-255 message, with its closing step.
void updateAgent(const std::string& msg);
// moved: the old executable or configuration files may have been kept aside
// (put back on abort).
void endingUpdateAgent(const std::string& msg, bool aborted, bool moved = true);
// At daemon start: turns a journal left by a daemon that died mid-update into
// the outcome for the next worker, rolling the executable back when needed.
void RecoverUpdate();
// True for a version that names a file next to the executable.
bool SafeVersion(const std::string& version);

// Stopping processes.
void killAll(const std::string& name);
void killAgentAndPlugin();
// True when argv holds the blank-separated words of name as consecutive whole
// arguments, the first one also matching as the last path component(s).
bool CommandLineHas(const std::vector<std::string>& argv, const std::string& name);

}  // namespace agent::main
