#include <string>
#include <vector>

#include "main/entry.hpp"
#include "platform/task.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  agent::platform::RunGuarded("main", [&] { status = agent::main::Run(args); });
  return status;
}
