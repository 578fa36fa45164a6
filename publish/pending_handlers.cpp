// PLACEHOLDERS: system plugin tasks and command tasks have no handlers yet.
// Until they land, such tasks are logged and acknowledged as the dispatch
// does for them, and nothing else happens. Replace this file with the real
// handlers.
#include "log/log.hpp"
#include "publish/handlers.hpp"

namespace agent::publish {

bool systemPluginHandler(msgq::Connection&, const MqMsg& commMsg, const msgq::Delivery&,
                         const std::string&) {
  log::Error("system plugin tasks are not handled yet, dropped ", commMsg.TaskId);
  return false;
}

void commandHandler(msgq::Connection&, const MqMsg& commMsg) {
  log::Error("command tasks are not handled yet, dropped ", commMsg.TaskId);
}

}  // namespace agent::publish
