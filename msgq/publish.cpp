#include <amqp.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "msgq/connection_impl.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/task.hpp"

namespace agent::msgq {
namespace {

using platform::Error;

// Every publish in the process, including a reconnect it runs, goes one at a time.
std::mutex mutexPublish;

std::string forLog(const std::string& msg) {
  return PublishLogMasker != nullptr ? PublishLogMasker(msg) : msg;
}

// True when a small message goes into the socket at once, so the library's
// write cannot block on a broker that does not read (a memory alarm, a
// stalled link): the kernel reports a socket writable while a third of its
// send buffer is free, and takes a write of a few KiB whole then. Larger
// messages are left to a publish that may wait.
bool roomToSend(int fd, std::size_t size) {
  constexpr std::size_t kSmall = 4096;
  if (fd < 0 || size > kSmall) return false;
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) == POLLOUT;
}

}  // namespace

std::string ExchangeForKey(const std::string& key, const std::string& connectionExchange) {
  if (key == "agent.heart") return "agent.heart.exchange";
  if (key == "agent.report.fixband") return "agent.fixband";
  return connectionExchange;
}

Error Connection::Impl::PublishRaw(const std::string& exchange, const std::string& key,
                                   std::string_view body, const std::string& messageId,
                                   std::shared_ptr<ConfirmNote>* confirm) {
  std::lock_guard lk(link->mu);
  if (!link->alive || !link->channelOpen) return Error::Make(std::string(kNotOpen));
  return sendLocked(exchange, key, body, messageId, confirm);
}

std::optional<Error> Connection::Impl::TryPublishRaw(const std::string& exchange,
                                                     const std::string& key, std::string_view body,
                                                     const std::string& messageId) {
  // Besides publishers (kept out by the publish lock) only the pump holds
  // this lock, for a read of what has arrived.
  std::lock_guard lk(link->mu);
  if (!link->alive || !link->channelOpen) return std::nullopt;
  if (!roomToSend(link->sockfd.load(), body.size())) return std::nullopt;
  return sendLocked(exchange, key, body, messageId, nullptr);
}

Error Connection::Impl::sendLocked(const std::string& exchange, const std::string& key,
                                   std::string_view body, const std::string& messageId,
                                   std::shared_ptr<ConfirmNote>* confirm) {
  amqp_basic_properties_t props = MessageProperties(messageId);
  const int st = amqp_basic_publish(link->state, kChannel, bytesOf(exchange), bytesOf(key), 0, 0,
                                    &props, bytesOf(body));
  if (st != AMQP_STATUS_OK) {
    const std::string text = amqp_error_string2(st);
    // A failed write means the socket is gone: the watchers report it.
    link->Lost(ExceptionText(kFrameError, text));
    return Error::Make(text);
  }
  // The channel numbers every publish, confirmed or not.
  const std::uint64_t tag = ++link->publishSeq;
  if (confirm) {
    *confirm = std::make_shared<ConfirmNote>(1);
    link->confirms[tag] = *confirm;
  }
  // The library may have read frames while sending (a due heartbeat check).
  link->NudgeIfBuffered();
  return {};
}

Error Connection::readyToPublish(const std::string& msg) {
  using namespace std::chrono_literals;
  // Nothing is repaired or waited for behind a stop.
  if (platform::Stopping()) return Error::Make(std::string(kStopping));
  if (auto pending = Err()->TryRecv()) {
    log::Error("publish connection connect failed, err is ", *pending);
    (void)Reconnect(0);
  }
  if (!HasChannel()) platform::Sleep(2s);
  if (!HasChannel()) {
    log::Error("publishConnect create failed,发送消息失败msg:", forLog(msg));
    return Error::Make("publishConnect is nil");
  }
  return {};
}

void Connection::dropWaiters(const std::vector<std::shared_ptr<ConfirmNote>>& notes) {
  // Unless a stuck call holds the state; a late answer or the channel's close
  // removes them then.
  std::unique_lock lk(impl_->link->mu, std::try_to_lock);
  if (!lk.owns_lock()) return;
  std::erase_if(impl_->link->confirms, [&](const auto& e) {
    return std::find(notes.begin(), notes.end(), e.second) != notes.end();
  });
}

Error Connection::publish(const std::string& msg, const std::string& key,
                          std::shared_ptr<platform::Channel<bool>>* confirm) {
  std::lock_guard lk(mutexPublish);
  if (auto err = readyToPublish(msg)) return err;
  const std::string exchange = ExchangeForKey(key, exchange_);
  if (auto err = impl_->PublishRaw(exchange, key, msg, platform::UuidV4(), confirm)) {
    log::Error("发送消息失败msg:", err, forLog(msg));
    return err;
  }
  return {};
}

Error Connection::Publish(const std::string& msg, const std::string& key) {
  return publish(msg, key, nullptr);
}

std::optional<Error> Connection::TryPublish(const std::string& msg, const std::string& key) {
  std::unique_lock lk(mutexPublish, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  if (platform::Stopping()) return Error::Make(std::string(kStopping));
  // A loss to repair or a missing channel is readyToPublish's work, which waits.
  if (!HasChannel() || Err()->Ready()) return std::nullopt;
  const std::string exchange = ExchangeForKey(key, exchange_);
  auto sent = impl_->TryPublishRaw(exchange, key, msg, platform::UuidV4());
  if (sent && *sent) log::Error("发送消息失败msg:", *sent, forLog(msg));
  return sent;
}

Error Connection::PublishConfirmed(const std::string& msg, const std::string& key,
                                   std::chrono::milliseconds bound) {
  std::shared_ptr<ConfirmNote> note;
  if (auto err = publish(msg, key, &note)) return err;
  // Waited for outside the publish lock: other publishers go on meanwhile.
  const auto answer = note->RecvFor(bound);
  if (answer && *answer) return {};
  Error err;
  if (answer) {
    err = Error::Make("the broker refused the message (nack)");
  } else if (note->Closed()) {
    err = Error::Make("the channel closed before the broker confirmed the message");
  } else {
    err = Error::Make("no confirmation from the broker in time");
    dropWaiters({note});
  }
  log::Error("发送消息失败msg:", err, forLog(msg));
  return err;
}

Error Connection::PublishConfirmedBatch(const std::vector<std::string_view>& msgs,
                                        const std::string& key, std::vector<bool>& confirmed,
                                        std::chrono::milliseconds bound) {
  confirmed.assign(msgs.size(), false);
  if (msgs.empty()) return {};
  std::vector<std::shared_ptr<ConfirmNote>> notes(msgs.size());
  std::size_t sent = 0;
  Error sendErr;
  {
    std::lock_guard lk(mutexPublish);
    if (auto err = readyToPublish(std::string(msgs.front()))) return err;
    const std::string exchange = ExchangeForKey(key, exchange_);
    for (; sent < msgs.size(); ++sent) {
      sendErr = impl_->PublishRaw(exchange, key, msgs[sent], platform::UuidV4(), &notes[sent]);
      if (sendErr) break;
    }
  }
  // One wait for the whole batch, outside the publish lock: the broker
  // answers a run of messages with one acknowledgement.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::size_t nacked = 0, closed = 0, late = 0;
  std::vector<std::shared_ptr<ConfirmNote>> unanswered;
  for (std::size_t i = 0; i < sent; ++i) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const auto answer = notes[i]->RecvFor(left);
    if (answer && *answer) {
      confirmed[i] = true;
    } else if (answer) {
      ++nacked;
    } else if (notes[i]->Closed()) {
      ++closed;
    } else {
      ++late;
      unanswered.push_back(notes[i]);
    }
  }
  if (!unanswered.empty()) dropWaiters(unanswered);
  const std::size_t missing = msgs.size() - sent + nacked + closed + late;
  if (missing == 0) return {};
  std::string text =
      std::to_string(missing) + " of " + std::to_string(msgs.size()) + " messages not confirmed:";
  if (nacked) text += " the broker refused " + std::to_string(nacked) + " (nack);";
  if (closed) text += " the channel closed before " + std::to_string(closed) + " were confirmed;";
  if (late) text += " no confirmation from the broker in time for " + std::to_string(late) + ";";
  if (sendErr) text += " " + std::to_string(msgs.size() - sent) + " not sent: " + sendErr.Text();
  if (text.back() == ';') text.pop_back();
  const Error err = Error::Make(text);
  std::size_t first = 0;
  while (confirmed[first]) ++first;
  // One line for the batch, showing the first message that did not go.
  log::Error("发送消息失败msg:", err, forLog(std::string(msgs[first])));
  return err;
}

}  // namespace agent::msgq
