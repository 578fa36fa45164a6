#include "platform/task.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace agent::platform {
namespace {
void writeStderr(std::string_view what, const std::string& name) {
  std::string line = "task ";
  line += name;
  line += " ended by: ";
  line += what;
  line += '\n';
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

std::atomic<bool> stopping{false};
}  // namespace

void BeginStop() { stopping = true; }

bool Stopping() { return stopping.load(); }

void AwaitStop() {
  for (;;) Sleep(std::chrono::hours(1));
}

void RunGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const PanicError& e) {
    // A stop cuts the connections a task works with: its failure is no fault,
    // and the stop's exit status, not 2, must end the process.
    if (Stopping()) AwaitStop();
    // The panic record is already written.
    std::fflush(nullptr);
    ::_exit(2);
  } catch (const std::exception& e) {
    if (Stopping()) AwaitStop();
    writeStderr(e.what(), name);
    ::_exit(2);
  } catch (...) {
    if (Stopping()) AwaitStop();
    writeStderr("unknown exception", name);
    ::_exit(2);
  }
}

std::thread Start(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    RunGuarded(name, fn);
  });
}

void Go(std::string name, std::function<void()> fn) {
  Start(std::move(name), std::move(fn)).detach();
}

}  // namespace agent::platform
