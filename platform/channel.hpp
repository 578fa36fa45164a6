// Hand-off queue with close semantics: capacity 0 is unbuffered (a send waits
// until a receiver has taken the value), Close wakes every waiter and abandons
// values that nobody took from an unbuffered channel; a buffered channel is
// drained after Close, or emptied at once by CloseDropping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace agent::platform {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits until the value is taken (unbuffered) or queued; false once closed.
  bool Send(T value) {
    std::unique_lock lk(mu_);
    if (capacity_ > 0) cv_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    const auto ticket = ++queued_;
    cv_.notify_all();
    if (capacity_ > 0) return true;
    cv_.wait(lk, [&] { return closed_ || taken_ >= ticket; });
    return taken_ >= ticket;
  }

  // Never waits: for an unbuffered channel only succeeds when a receiver is
  // already waiting for a value.
  bool TrySend(T value) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? items_.size() >= waitingReceivers_ : items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(std::move(value));
    ++queued_;
    cv_.notify_all();
    return true;
  }

  // Waits for a value; nothing once the channel is closed (and, when buffered, drained).
  std::optional<T> Recv() { return RecvUntil(std::nullopt); }

  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    return RecvUntil(std::chrono::steady_clock::now() + timeout);
  }

  // Takes a value only if one is ready now, including one offered by a
  // sender blocked on an unbuffered channel.
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (capacity_ == 0) items_.clear();
    cv_.notify_all();
  }

  // Close, and what is still queued is dropped: for values that lose their
  // meaning with the sender (deliveries of a channel that is gone).
  void CloseDropping() {
    std::lock_guard lk(mu_);
    closed_ = true;
    items_.clear();
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::optional<T> RecvUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(mu_);
    ++waitingReceivers_;
    auto ready = [&] { return !items_.empty() || closed_; };
    if (deadline) {
      cv_.wait_until(lk, *deadline, ready);
    } else {
      cv_.wait(lk, ready);
    }
    --waitingReceivers_;
    return TakeLocked();
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t waitingReceivers_ = 0;
  unsigned long long queued_ = 0;
  unsigned long long taken_ = 0;
};

}  // namespace agent::platform
