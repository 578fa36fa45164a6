// Plugin processes: starting one under supervision, the supervision cycles
// that restart it (at most 10 times per start), the mirror of the plugin
// table to the daemon, the kill by tag, and the start-failure report.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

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
void mirrorPluginTableLocked();

// The plugin's argument from its tag row of this box; empty when none.
std::string getParamFromSql(const std::string& id);

// Sends the termination signal to pid if it is a plugin process of ours that
// has not been reaped (running, or ended and waiting for its supervisor).
platform::Error signalPlugin(pid_t pid);

// Sends the termination signal to the plugin called name: the process the
// table records for it, and every process started from a file under
// PluginDir whose path holds name as a whole path component. Never this
// process or its parent, never a process that merely mentions name.
void killAll(const std::string& name);
// The same with Mutex already held.
void killAllLocked(const std::string& name);

// True when p was started from a file under pluginDir (ending in "/") whose
// path below pluginDir has tag as one of its components.
bool isPluginProcess(const platform::ProcessInfo& p, const std::string& pluginDir,
                     const std::string& tag);

// The plugin start-failure report (keys sorted) with this flag and message,
// logged and published on "agent.report.error" and "agent.report.askForPlugin",
// each on a thread of its own.
void publishPluginFailure(msgq::Connection& conn, const std::string& tag, int flag,
                          const std::string& msg);

}  // namespace agent::publish
