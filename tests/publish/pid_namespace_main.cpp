// Tests that stop processes by what they run do it inside a PID namespace of
// their own, so nothing outside the test can be hit. The binary re-runs itself
// there as process 1 (root only); everything it starts dies with it.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (::getpid() != 1 && ::geteuid() == 0) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      std::vector<char*> args;
      for (const char* a : {"unshare", "--pid", "--fork", "--mount-proc"}) {
        args.push_back(const_cast<char*>(a));
      }
      args.push_back(self);
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      ::execvp("unshare", args.data());
      std::perror("unshare");
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
