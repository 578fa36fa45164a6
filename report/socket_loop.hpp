// The report socket: local plugins and the daemon hand their messages to the
// worker here, one message per connection, handled one at a time.
#pragma once

#include <string>

#include "msgq/connection.hpp"

namespace agent::report {

// Serves the report socket; never returns. Also starts the plugin restoration
// and decides whether the network and businesses must be restored.
void LoopRecvPluginMsg(msgq::Connection& conn);

// True when the peer of an accepted connection is the daemon (the worker's
// parent) or a running plugin.
bool IsSafeFd(int fd);

// True when docker containers seem to run (also when the command hangs 5 s).
bool isDockerRun();

// The boot decision: restore the network and businesses after a boot (uptime
// below 300 s) or when no containers run.
bool isBootRestoreNeeded();

// Handles one accepted message by its type; fromDaemon tells whether the
// sender is the worker's parent.
void HandleLocalMessage(msgq::Connection& conn, int msgType, const std::string& msgBody,
                        bool fromDaemon);

namespace testing {
// Makes a running LoopRecvPluginMsg return. Test-only.
void StopLoop();
}  // namespace testing

}  // namespace agent::report
