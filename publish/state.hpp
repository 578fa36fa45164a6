// Process-wide values of the deployment engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "msgq/plugin_status.hpp"

namespace agent::publish {

// RootDir + "log.pluginDir" and RootDir + "log.businessDir", set by the start-up.
inline std::string PluginDir;
inline std::string BusinessDir;

// Installed plugins, read and changed only under Mutex.
inline msgq::PluginTable PluginCmdMap;
inline std::mutex Mutex;

// True when no boot-time restoration and no business deployment runs.
inline std::atomic<bool> AllFree{false};

// Broker message ids of tasks already taken (each stands for the value 1).
class MessageIdSet {
 public:
  // False when the id was there already.
  bool Add(const std::string& id) {
    std::lock_guard lk(mu_);
    return ids_.insert(id).second;
  }
  bool Contains(const std::string& id) const {
    std::lock_guard lk(mu_);
    return ids_.count(id) != 0;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    ids_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};
inline MessageIdSet MsgIdMap;

// Suitability rules by their bit in a task's isCheck, filled by Consumers.
inline constexpr std::int32_t C_NAT = 4;
inline constexpr std::int32_t C_LOCATION = 8;
inline constexpr std::int32_t C_OPERATION = 16;
inline std::map<std::int32_t, std::string> RuleMap;

// Files of other components on the box; tests point them elsewhere.
// The box's public address facts (JSON object), read by the suitability check.
inline std::string PublicIpInfoFile = "/tmp/publicip_info";
// Dial-up accounts embedded into the network business's parameter.
inline std::string VlanAccountFile = "/root/multi_ip/vlans.csv";
inline std::string PppoeAccountFile = "/root/pppoe/pppoe.csv";
// The network tool, under RootDir.
inline std::string NetworkTool = "agent-third/network";

}  // namespace agent::publish
