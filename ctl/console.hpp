// agentctl and the fleet console: what a run sent goes to the console through
// the broker (no second connection), and the inventory and task history come
// back from the console's API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/run.hpp"
#include "msgq/client.hpp"
#include "msgq/task_message.hpp"

namespace agent::ctl {

// Publishes what was sent (again as a rollout goes: the latest wins).
platform::Error TellConsole(msgq::Client& c, const msgq::MqMsg& task, const Targets& t,
                            const std::vector<std::string>& expected, std::int64_t expectCount,
                            const std::vector<std::string>& notSent, std::int64_t sentAtMs);

// The console's inventory as `fleet` prints it; saveFile gets the serials.
int ConsoleFleet(const std::string& url, const std::string& tokenFile, bool json,
                 const std::string& saveFile);
// The recent tasks and their summaries.
int ConsoleTasks(const std::string& url, const std::string& tokenFile, bool json, int limit);

}  // namespace agent::ctl
