#include <cstdio>
#include <string>

#include "utils/asn/asn.hpp"

int main(int argc, char* argv[]) {
  std::string out;
  const int status = agent::asn::Run(argc, argv, agent::asn::Paths{}, out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}
