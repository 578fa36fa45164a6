#pragma once

#include <map>
#include <string>

namespace agent::msgq {

// The status of one system plugin as the worker and the daemon exchange it.
struct PluginStatus {
  int Status = 0;
  int Pid = 0;
};

using PluginTable = std::map<std::string, PluginStatus>;

}  // namespace agent::msgq
