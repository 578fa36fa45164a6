// One error type for the whole agent, and a small result-or-error shim
// (g++ 12 has no std::expected at C++20).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace agent::platform {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  static Error Make(std::string text) { return Error(std::move(text)); }
  // The text of errno as strerror gives it, after an optional context.
  static Error FromErrno(int err, std::string_view context = {});
  // text as given, with the errno value that caused it.
  static Error WithErrno(int err, std::string text) {
    Error e(std::move(text));
    e.errno_ = err;
    return e;
  }

  explicit operator bool() const { return failed_; }
  bool Ok() const { return !failed_; }
  const std::string& Text() const { return text_; }
  // The errno value behind the failure, 0 when none is known.
  int Errno() const { return errno_; }
  Error WithContext(std::string_view context) const;

 private:
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}
  std::string text_;
  bool failed_ = false;
  int errno_ = 0;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  // Success gives an empty error.
  Error Err() const { return Ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Raised by log::Panic after its record is written. Ending steps catch it; the
// spawn helper turns one that escapes a task into exit status 2.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace agent::platform
