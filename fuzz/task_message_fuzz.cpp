// Task bodies in all three forms. A decoded task must encode, and the
// encoding must decode again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "publish/task_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto one = agent::publish::ParseMqMsg(body)) {
    const std::string text = agent::publish::EncodeMqMsg(*one);
    auto again = agent::publish::ParseMqMsg(text);
    if (!again || agent::publish::EncodeMqMsg(*again) != text) std::abort();
  }
  if (auto many = agent::publish::ParseMqMsgArray(body)) {
    for (const auto& m : *many) (void)agent::publish::EncodeMqMsg(m);
  }
  return 0;
}
