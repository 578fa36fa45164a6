// The entry point: command line, directories, and the worker start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent::main {

inline constexpr std::string_view kUsage = "cmd + -D/-B/-v + dev/prod/test +(open)";

// Absolute, ending in "/", set once before anything else. The message bus sits
// below this package and keeps its own copies (msgq::SetDirectories), handed
// over by Run before the daemon or the worker starts.
inline std::string WorkDir;
inline std::string RootDir;

// The directory part of argv0 made absolute against the current directory,
// lexically cleaned, backslashes turned into "/", plus "/".
std::string getCurrentDirectory(std::string_view argv0);
// Its parent plus "/"; ends the process when the directory is "/".
std::string getCurrentRootDirectory(std::string_view argv0);

// Lexical cleaning of a slash-separated path (no symbolic links resolved).
std::string CleanPath(std::string_view path);

// Runs the program with its arguments (args[0] is the invocation name);
// returns the exit status where the program returns.
int Run(const std::vector<std::string>& args);

// The worker: start-up, then the main task's loop. Never returns.
[[noreturn]] void RunWorker(const std::vector<std::string>& args, const std::string& profile,
                            const std::string& vendorFile);

// Creates PluginDir and BusinessDir under RootDir from the configuration.
void InitPlugin();

// Reads WorkDir "messageid" into the taken ids and moves it to "messageid.record".
void LoadMessageId();

}  // namespace agent::main
