// Process-wide values of the reporting package.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace agent::report {

// Latest start-up check result per message type; "null" marks one still
// awaited. Single writer: the report socket loop (the start-up presets it first).
inline std::map<int, std::string> AutoCheck;

// Expected MD5 of the flow store file; empty when the store is known to be
// empty. Loaded from the flow table at start; single writer: the report socket loop.
inline std::string FlowInfoMd5;

// Fixed paths and command lines (tests point them elsewhere).
// The flow store, relative to the worker's current directory.
inline std::string FlowStoreFile = "f.crypt";
// Bounds of the flow store's plain content, so flash never fills with it:
// beyond either, the oldest reports are dropped.
inline std::size_t FlowStoreMaxLines = 10000;
inline std::size_t FlowStoreMaxBytes = 8 << 20;
inline std::string UptimeFile = "/proc/uptime";
// Prints the number of lines of the container list (header included).
inline std::vector<std::string> DockerCountCommand = {"/bin/bash", "-c", "docker ps | wc -l"};

}  // namespace agent::report
