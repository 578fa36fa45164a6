#include "platform/error.hpp"

#include <cstring>

namespace agent::platform {

Error Error::FromErrno(int err, std::string_view context) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return WithErrno(err, std::move(text));
}

Error Error::WithContext(std::string_view context) const {
  if (!failed_) return *this;
  std::string text(context);
  text += ": ";
  text += text_;
  return WithErrno(errno_, std::move(text));
}

}  // namespace agent::platform
