#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "config/config.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "main/entry.hpp"
#include "main/signals.hpp"
#include "monitor/pprof.hpp"
#include "msgq/connection.hpp"
#include "msgq/identity.hpp"
#include "msgq/local_message.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "publish/consumer.hpp"
#include "publish/state.hpp"
#include "publish/task_message.hpp"
#include "report/heart.hpp"
#include "report/socket_loop.hpp"
#include "report/startup_reports.hpp"
#include "report/state.hpp"
#include "version.hpp"

namespace agent::main {
namespace {

// Nobody reads the worker's standard streams; pointing them at the null device
// keeps later files and sockets off descriptors 0 to 2.
void streamsToNull() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  for (int target = 0; target <= 2; ++target) ::dup2(fd, target);
  if (fd > 2) ::close(fd);
  log::StdoutChanged();
}

}  // namespace

void InitPlugin() {
  publish::PluginDir = RootDir + config::RequireString("log.pluginDir");
  publish::BusinessDir = RootDir + config::RequireString("log.businessDir");
  (void)platform::MakeDir(publish::PluginDir, 0666);
  (void)platform::MakeDir(publish::BusinessDir, 0666);
}

void LoadMessageId() {
  auto id = platform::ReadFile(WorkDir + "messageid");
  if (!id) return;
  publish::MsgIdMap.Add(*id);
  (void)platform::RenameFile(WorkDir + "messageid", WorkDir + "messageid.record");
}

void RunWorker(const std::vector<std::string>& args, const std::string& profile,
               const std::string& vendorFile) {
  using namespace std::chrono_literals;
  BlockStopSignals();
  auto [logFile, logLevel] = config::InitConfig(profile, vendorFile, "log");
  msgq::InitVendor();
  // Only once the file really took the records: otherwise standard error is
  // where they go.
  if (log::Init(logFile, logLevel)) streamsToNull();
  log::Info(std::string("========================= v") + kVersion + " =========================");
  msgq::PublishLogMasker = publish::MaskTaskBody;
  platform::Go("signalHandleB", signalHandleB);
  db::Init();
  {
    std::lock_guard lk(publish::Mutex);
    publish::PluginCmdMap.clear();
  }
  LoadMessageId();
  InitPlugin();
  publish::AllFree = false;
  for (int type : {501, 502, 504}) report::AutoCheck[type] = "null";
  if (args.size() == 4 && args[3] == "open") platform::Go("pprof", monitor::StartPprof);

  msgq::Connection& publishConn = msgq::NewConnection("publish", "agent", {});

  // The report socket also starts the restorations and releases AllFree.
  platform::Go("LoopRecvPluginMsg", [&publishConn] { report::LoopRecvPluginMsg(publishConn); });

  if (publishConn.Connect()) (void)publishConn.Reconnect(0);
  // Nobody answers when the worker was started by hand; MsgSnd logs that.
  (void)msgq::MsgSnd(msgq::DaemonSocketPath, 253, platform::ToJson(platform::Json{{"Agent", "1"}}));
  report::HeartBit(publishConn);

  msgq::Connection& consumeConn =
      msgq::NewConnection("consume", "agent", {msgq::Sn + ".agent.publish.system"});
  if (consumeConn.Connect()) (void)consumeConn.Reconnect(0);
  if (consumeConn.BindQueue()) (void)consumeConn.Reconnect(0);

  platform::Go("consumers", [&] { publish::Consumers(consumeConn, publishConn); });

  report::InitReport(publishConn);

  while (!publish::AllFree) platform::Sleep(10s);
  platform::Sleep(1s);
  report::VersionReport(publishConn);
  platform::Sleep(1h);
  for (;;) {
    report::VersionReport(publishConn);
    platform::Sleep(24h);
  }
}

}  // namespace agent::main
