// One local message as a peer would send it: the bytes on a unix stream
// socket, then the peer closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "log/log.hpp"
#include "msgq/local_message.hpp"
#include "platform/files.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused messages are logged at error level; keep the fuzzer's output readable.
  agent::log::Init("/dev/null", "panic");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread peer([&] {
    (void)agent::platform::WriteAll(fds[1],
                                    std::string_view(reinterpret_cast<const char*>(data), size));
    ::close(fds[1]);
  });
  auto got = agent::msgq::MsgRcv(fds[0]);
  peer.join();
  ::close(fds[0]);
  if (got && got->MsgBody.size() > size) std::abort();
  // The fast path for the usual form must decode as the parser does.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto fast = agent::msgq::DecodeLocalMessage(raw);
  const auto slow = agent::msgq::testing::DecodeWithParser(raw);
  if (fast.MsgType != slow.MsgType || fast.MsgBody != slow.MsgBody) std::abort();
  return 0;
}
