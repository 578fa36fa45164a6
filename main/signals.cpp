#include "main/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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
// The signal queue: holds one pending signal.
void startSignalQueue(platform::Channel<int>& signals) {
  platform::Go("signal-wait", [&signals] {
    const sigset_t set = stopSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) signals.Send(sig);
    }
  });
}
}  // namespace

void signalHandleB() {
  platform::Channel<int> signals(1);
  startSignalQueue(signals);
  for (;;) {
    auto sig = signals.Recv();
    if (!sig) continue;
    log::Info("B Recv signal:", std::string(strsignal(*sig)));
    if (*sig != SIGTERM && *sig != SIGINT) continue;
    if (auto* c = msgq::GetConnection("consume")) {
      if (auto err = c->Close()) log::Error("consume mq conn close err, err is ", err);
    }
    if (auto* p = msgq::GetConnection("publish")) {
      if (auto err = p->Close()) log::Error("publish mq conn close err, err is ", err);
    }
    {
      std::lock_guard lk(publish::Mutex);
      for (auto& [name, st] : publish::PluginCmdMap) st.Status = 0;
    }
    std::_Exit(0);
  }
}

void signalHandleD() {
  platform::Channel<int> signals(1);
  startSignalQueue(signals);
  for (;;) {
    auto sig = signals.Recv();
    if (!sig) continue;
    log::Info("D Recv signal:", std::string(strsignal(*sig)));
    if (*sig != SIGTERM && *sig != SIGINT) continue;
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
