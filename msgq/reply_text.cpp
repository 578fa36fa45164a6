// The client's error texts for a closed connection or channel: the reply text
// quoted with escapes, as operators know it from the central service's logs.
#include <fmt/format.h>

#include "msgq/connection_impl.hpp"
#include "platform/text.hpp"

namespace agent::msgq {
namespace {

// Non-ASCII code points written as escapes: controls, separators, format
// characters, private use and non-characters.
bool printableRune(long r) {
  if (r < 0xA1) return false;
  if (r == 0xAD || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r & 0xFFFE) == 0xFFFE || r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned cp = 0;
    const std::size_t n = platform::DecodeUtf8(text, i, cp);
    const long r = n == 0 ? -1 : static_cast<long>(cp);
    const std::size_t w = n == 0 ? 1 : n;
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 0x80) {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r >= 0x20 && r < 0x7F) {
            out += static_cast<char>(r);
          } else {
            out += fmt::format("\\x{:02x}", r);
          }
      }
    } else if (printableRune(r)) {
      out.append(text.substr(i, w));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string ExceptionText(int code, std::string_view reason) {
  return fmt::format("Exception ({}) Reason: {}", code, QuoteText(reason));
}

}  // namespace agent::msgq
