#include "main/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "log/log.hpp"
#include "main/daemon.hpp"
#include "msgq/connection.hpp"
#include "platform/channel.hpp"
#include "platform/task.hpp"
#include "publish/state.hpp"

namespace agent::main {
namespace {
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a closed socket must be an error, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
}

namespace {
// The signal queue is the kernel's: the stop signals stay blocked in every
// thread, so one of each kind waits there until the handler takes it, and no
// thread of its own is needed to hold them.
int nextSignal() {
  const sigset_t set = stopSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}
// A stop waits this long at most for the broker connections to close: a dial,
// a TLS handshake or a call to a broker that does not answer must not hold it.
constexpr auto kStopCloseBound = std::chrono::milliseconds(1500);

// Closes both connections side by side, each politely if the broker answers
// in time; what is still open when the bound passes goes with the process.
void closeConnections() {
  auto closed = std::make_shared<platform::Channel<bool>>(2);
  int started = 0;
  for (const char* name : {"consume", "publish"}) {
    msgq::Connection* c = msgq::GetConnection(name);
    if (c == nullptr) continue;
    ++started;
    platform::Go(std::string("close-") + name, [c, closed] {
      if (auto err = c->Close()) log::Info(c->Name(), " mq conn closed on stop, err is ", err);
      (void)closed->TrySend(true);
    });
  }
  const auto end = std::chrono::steady_clock::now() + kStopCloseBound;
  for (int i = 0; i < started; ++i) {
    if (!closed->RecvFor(end - std::chrono::steady_clock::now())) {
      log::Info("stop: broker connections not closed in time, left to the exit");
      return;
    }
  }
}
}  // namespace

void signalHandleB() {
  for (;;) {
    const int sig = nextSignal();
    log::Info("B Recv signal:", std::string(strsignal(sig)));
    if (sig != SIGTERM && sig != SIGINT) continue;
    // From here on, whatever fails because the connections go is no fault.
    platform::BeginStop();
    closeConnections();
    {
      std::unique_lock lk(publish::Mutex, std::try_to_lock);
      if (lk.owns_lock()) {
        for (auto& [name, st] : publish::PluginCmdMap) st.Status = 0;
      }
    }
    std::_Exit(0);
  }
}

void signalHandleD() {
  for (;;) {
    const int sig = nextSignal();
    log::Info("D Recv signal:", std::string(strsignal(sig)));
    if (sig != SIGTERM && sig != SIGINT) continue;
    {
      // The loop must not start a worker behind the stop; a worker it has
      // started is recorded by now (start and record are one step) and still
      // unreaped, so its id is its own.
      std::lock_guard lk(DaemonMutex);
      Daemon.Stopping = true;
      if (Daemon.PID != 0) (void)::kill(Daemon.PID, SIGTERM);
    }
    killAgentAndPlugin();
    std::_Exit(0);
  }
}

}  // namespace agent::main
