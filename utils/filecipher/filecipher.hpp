// The filecipher command: encrypts or decrypts one file with the agent's file
// cipher, so operators can prepare and inspect configuration files.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace agent::filecipher {

using platform::Error;

// Both open the input before the output is created or truncated, so a missing
// input leaves no output file behind.
Error encryptFile(const std::string& in, const std::string& out);
Error decryptFile(const std::string& in, const std::string& out);

// The whole program: parses argv, does the work and returns the exit status.
// What the program prints goes to *out, never with a trailing line feed.
int Run(int argc, char* argv[], std::string& out);

}  // namespace agent::filecipher
