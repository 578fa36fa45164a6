// Every thread of the agent starts here: a PanicError (or any other exception)
// that escapes a task ends the process with status 2, as an uncaught panic does.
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

}  // namespace agent::platform
