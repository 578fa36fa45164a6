// Process-wide values of the deployment engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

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
  // Ids kept: far more than can come back after a reconnect (the deliveries
  // taken but not yet acknowledged), while a worker that runs tasks for months
  // does not grow without end. The oldest id goes first.
  static constexpr std::size_t kCapacity = 10000;

  // False when the id was there already.
  bool Add(const std::string& id) {
    std::lock_guard lk(mu_);
    if (ids_.count(id) != 0) return false;
    // The deque keeps its elements in place, so the set can refer to them.
    order_.push_back(id);
    ids_.insert(order_.back());
    if (order_.size() > kCapacity) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }
  bool Contains(const std::string& id) const {
    std::lock_guard lk(mu_);
    return ids_.count(id) != 0;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    ids_.clear();
    order_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string_view> ids_;  // views of order_'s elements
  std::deque<std::string> order_;             // insertion order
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
