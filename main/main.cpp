#include <fcntl.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "main/entry.hpp"
#include "platform/task.hpp"

namespace {

// A parent may start us with descriptors 0 to 2 closed; the first files we
// open would then take those numbers and receive whatever is printed.
void fillStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open returns the lowest free number, which is this one.
    if (::open("/dev/null", O_RDWR) < 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  fillStandardStreams();
  // One heap for all threads: by default each thread that allocates may get
  // an arena of its own, resident for the life of the process, which on a
  // small box costs more than the rare contention it saves.
  ::mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  agent::platform::RunGuarded("main", [&] { status = agent::main::Run(args); });
  return status;
}
