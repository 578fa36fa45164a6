// Every thread of the agent starts here: a PanicError (or any other exception)
// that escapes a task ends the process with status 2, as an uncaught panic does,
// unless the process is stopping: then the task waits for the stop's own exit.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace agent::platform {

// Runs fn on a new detached thread.
void Go(std::string name, std::function<void()> fn);

// Runs fn on a new thread that the caller joins.
std::thread Start(std::string name, std::function<void()> fn);

// What Go and Start run around the task body; exposed for the main thread.
void RunGuarded(const std::string& name, const std::function<void()>& fn);

// Marks the process as stopping (for good). From then on a failure is taken
// as caused by the stop: the connections it needs are being closed under it.
void BeginStop();
bool Stopping();
// Parks the calling task until the stop ends the process.
[[noreturn]] void AwaitStop();

}  // namespace agent::platform
