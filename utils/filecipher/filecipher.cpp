#include "utils/filecipher/filecipher.hpp"

#include <unistd.h>

#include "config/cipher.hpp"

namespace agent::filecipher {
namespace {

constexpr char kUsage[] =
    "Usage: filecipher -m enc|dec -i INPUT -o OUTPUT\n"
    "  -m mode     enc to encrypt, dec to decrypt\n"
    "  -i path     file to read\n"
    "  -o path     file to write (created or truncated)\n"
    "  -v, -d, -u, -t, -n value\n"
    "              accepted for compatibility and ignored\n"
    "  -h          show this help";

struct Options {
  std::string Mode;
  std::string InputFile;
  std::string OutputFile;
};

// Returns the message to print when parsing fails or help was asked for.
std::string parseOptions(int argc, char* argv[], Options& opts) {
  // Reset getopt so Run can be called more than once in a process; opterr=0
  // because the program decides what to print and where. A leading '+' stops
  // at the first operand regardless of the environment; ':' tells a missing
  // value apart from an unknown option.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = ::getopt(argc, argv, "+:m:i:o:v:d:u:t:n:h")) != -1) {
    switch (c) {
      case 'm':
        opts.Mode = optarg;
        break;
      case 'i':
        opts.InputFile = optarg;
        break;
      case 'o':
        opts.OutputFile = optarg;
        break;
      case 'v':
      case 'd':
      case 'u':
      case 't':
      case 'n':
        break;
      case 'h':
        return kUsage;
      case ':':
        return std::string("option -") + static_cast<char>(optopt) + " needs a value\n" + kUsage;
      default:
        return std::string("unknown option -") + static_cast<char>(optopt) + "\n" + kUsage;
    }
  }
  return {};
}

}  // namespace

Error encryptFile(const std::string& in, const std::string& out) {
  return config::EncryptFile(in, out);
}

Error decryptFile(const std::string& in, const std::string& out) {
  // The agent's DecryptFile creates the output first; the tool must not touch
  // the output when the input cannot be opened.
  return config::DecryptFileInputFirst(in, out);
}

int Run(int argc, char* argv[], std::string& out) {
  Options opts;
  if (std::string msg = parseOptions(argc, argv, opts); !msg.empty()) {
    out = std::move(msg);
    return 1;
  }
  Error err;
  if (opts.Mode == "dec") {
    err = decryptFile(opts.InputFile, opts.OutputFile);
  } else if (opts.Mode == "enc") {
    err = encryptFile(opts.InputFile, opts.OutputFile);
  } else {
    out = "You must set the -m.";
    return 0;
  }
  if (err) {
    out = err.Text();
    return 1;
  }
  return 0;
}

}  // namespace agent::filecipher
