// Handlers of the system plugin and command task kinds, called synchronously
// by the dispatch.
#pragma once

#include <string>

#include "msgq/connection.hpp"
#include "publish/task_message.hpp"

namespace agent::publish {

// True when the handler has taken care of the delivery itself (the dispatch
// then does not acknowledge it).
bool systemPluginHandler(msgq::Connection& conn, const MqMsg& commMsg,
                         const msgq::Delivery& delivery, const std::string& msgId);

void commandHandler(msgq::Connection& conn, const MqMsg& commMsg);

}  // namespace agent::publish
