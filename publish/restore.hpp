// Bringing the network set-up and the businesses back after a boot, from the
// business rows of the tag table.
#pragma once

#include <string>

#include "msgq/connection.hpp"
#include "publish/task_message.hpp"  // MaskPPPoeInfo

namespace agent::publish {

// The network business, then (when it came up, or on "arm" boxes) every other
// business; sets AllFree at the end.
void CheckSql2RestartAllNetworkAndBusiness(msgq::Connection& conn);

// Runs the network business's script (up to four runs, 30 s apart); true when
// it ended with status 0.
bool CheckSql2RestartAllNetwork(msgq::Connection& conn);

// Runs every other active business once and reports each outcome.
void CheckSql2RestartAllBusiness(msgq::Connection& conn);

// Asks the network tool whether the network set-up waits by itself.
bool IsNetworkSupportSleep();

// The parameter with the dial-up account file of its network_mode embedded
// (Base64) in pppoe_info, or unchanged.
std::string setPPPoeInfo(const std::string& dockerParamStr);

}  // namespace agent::publish
