#include <amqp.h>

#include <chrono>
#include <cstring>

#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "msgq/connection_impl.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"

namespace agent::msgq {
namespace {

using platform::Error;

// Every publish in the process, including a reconnect it runs, goes one at a time.
std::mutex mutexPublish;

std::string forLog(const std::string& msg) {
  return PublishLogMasker != nullptr ? PublishLogMasker(msg) : msg;
}

}  // namespace

std::string ExchangeForKey(const std::string& key, const std::string& connectionExchange) {
  if (key == "agent.heart") return "agent.heart.exchange";
  if (key == "agent.report.fixband") return "agent.fixband";
  return connectionExchange;
}

Error Connection::Impl::PublishRaw(const std::string& exchange, const std::string& key,
                                   const std::string& body, const std::string& messageId,
                                   std::shared_ptr<ConfirmNote>* confirm) {
  amqp_basic_properties_t props;
  std::memset(&props, 0, sizeof props);
  props._flags =
      AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG;
  props.content_type = amqp_cstring_bytes("Text/plain");
  props.content_encoding = amqp_cstring_bytes("utf-8");
  props.message_id = bytesOf(messageId);

  std::lock_guard lk(link->mu);
  if (!link->alive || !link->channelOpen) return Error::Make(std::string(kNotOpen));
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

Error Connection::publish(const std::string& msg, const std::string& key,
                          std::shared_ptr<platform::Channel<bool>>* confirm) {
  using namespace std::chrono_literals;
  std::lock_guard lk(mutexPublish);
  if (auto pending = Err()->TryRecv()) {
    log::Error("publish connection connect failed, err is ", *pending);
    (void)Reconnect(0);
  }
  if (!HasChannel()) platform::Sleep(2s);
  if (!HasChannel()) {
    log::Error("publishConnect create failed,发送消息失败msg:", forLog(msg));
    return Error::Make("publishConnect is nil");
  }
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
    // Forget the waiter unless a stuck call holds the state; a late answer or
    // the channel's close removes it then.
    std::unique_lock lk(impl_->link->mu, std::try_to_lock);
    if (lk.owns_lock()) {
      std::erase_if(impl_->link->confirms, [&](const auto& e) { return e.second == note; });
    }
  }
  log::Error("发送消息失败msg:", err, forLog(msg));
  return err;
}

}  // namespace agent::msgq
