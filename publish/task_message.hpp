// The task message lives in msgq/ so that the operator's tool can build it
// without the deployment engine; the engine keeps using it under its own names.
#pragma once

#include "msgq/task_message.hpp"

namespace agent::publish {

using msgq::DecodeMqMsg;
using msgq::EncodeMqMsg;
using msgq::EncodeMqMsgForLog;
using msgq::MaskPPPoeInfo;
using msgq::MaskTaskBody;
using msgq::MqMsg;
using msgq::NulField;
using msgq::ParseMqMsg;
using msgq::ParseMqMsgArray;

}  // namespace agent::publish
