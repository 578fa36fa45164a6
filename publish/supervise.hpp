// Plugin processes: starting one under supervision, the supervision cycles
// that restart it (at most 10 times per start), the mirror of the plugin
// table to the daemon, the kill by tag, and the start-failure report.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "msgq/connection.hpp"
#include "platform/error.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"

namespace agent::publish {

// Restarts allowed per start of a plugin.
inline constexpr int kMaxPluginRestarts = 10;

// Starts addr with param as its only argument (none when empty), streams on
// the null device. Nothing else.
platform::Result<std::shared_ptr<platform::Process>> startPluginProcess(const std::string& addr,
                                                                        const std::string& param);

// After a start: records {1, pid} for tag, mirrors the table, and puts the
// process under a supervisor of its own with a fresh restart budget.
void superviseStarted(const std::string& tag, std::shared_ptr<platform::Process> cmd,
                      const std::string& addr, const std::string& param);

// One supervision cycle (see superviseStarted); runs on its own thread and
// starts the next cycle on a new one. lastPid is the process id this chain
// last wrote into the table.
void WaitDefunct(const std::string& tag, std::shared_ptr<platform::Process> cmd,
                 const std::string& addr, const std::string& param, int tries, pid_t lastPid);

// Sends the whole PluginCmdMap as a type-254 message. Mutex must be held.
// A table too large for one local message is not sent at all: the daemon
// would drop a cut one and keep its last table anyway.
void mirrorPluginTableLocked();

// Held by a plugin task and by the restoration of that plugin, so the two
// never interleave: whichever comes later decides. Taken before Mutex.
std::unique_lock<std::mutex> LockPlugin(const std::string& tag);

// Ends the plugin's recorded process so that its supervisor starts it again
// (with its argument read afresh) without spending the restart budget: the
// agent itself asked for this restart.
void restartPlugin(const std::string& tag);

// The plugin's argument from its tag row of this box; empty when none.
std::string getParamFromSql(const std::string& id);

// Sends the termination signal to pid if it is a plugin process of ours that
// has not been reaped (running, or ended and waiting for its supervisor).
platform::Error signalPlugin(pid_t pid);

// What a kill by tag looks for. dirs are the plugin directory as configured
// and as resolved (links, "..") , each ending in "/"; files the plugin's file
// in the same forms, kept only when it lies in one of them with tag as a path
// component below it; interpreter the program named by the file's "#!" line
// (through env as well), by its base name.
struct PluginMatch {
  std::string tag;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::string interpreter;
};

// The match for tag under PluginDir; file (absolute, may be empty) is the
// plugin's file when known.
PluginMatch pluginMatchFor(const std::string& tag, const std::string& file);

// True when p runs the plugin: its executable or the script its interpreter
// runs is a file under one of the dirs whose path holds tag as a whole
// component, or is the plugin's file itself. A process that merely has such
// a path among its other arguments does not count.
bool isPluginProcess(const platform::ProcessInfo& p, const PluginMatch& m);

// Sends the termination signal to the plugin called name: the process the
// table records for it, and every process that runs it (isPluginProcess).
// Never this process, its parent or another copy of the agent.
void killAll(const std::string& name, const std::string& file = "");
// The same with Mutex already held; the error of signalling the recorded
// process, if any.
platform::Error killAllLocked(const std::string& name, const std::string& file = "");

// The plugin start-failure report (keys sorted) with this flag and message,
// logged and published on "agent.report.error" and "agent.report.askForPlugin",
// each on a thread of its own.
void publishPluginFailure(msgq::Connection& conn, const std::string& tag, int flag,
                          const std::string& msg);

}  // namespace agent::publish
