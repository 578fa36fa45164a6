#pragma once

namespace agent::main {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards; the stop handler takes them with sigwait.
void BlockStopSignals();

// The worker's stop handler task.
void signalHandleB();
// The daemon's stop handler task: stops the worker and the plugins, then exits.
void signalHandleD();

}  // namespace agent::main
