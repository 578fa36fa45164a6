#include <cstdio>
#include <string>

#include "utils/filecipher/filecipher.hpp"

int main(int argc, char* argv[]) {
  std::string out;
  const int status = agent::filecipher::Run(argc, argv, out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}
