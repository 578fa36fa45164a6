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

amqp_bytes_t bytesOf(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

}  // namespace

std::string ExchangeForKey(const std::string& key, const std::string& connectionExchange) {
  if (key == "agent.heart") return "agent.heart.exchange";
  if (key == "agent.report.fixband") return "agent.fixband";
  return connectionExchange;
}

Error Connection::Impl::PublishRaw(const std::string& exchange, const std::string& key,
                                   const std::string& body, const std::string& messageId) {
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
    link->Lost(ExceptionText(501, text));
    return Error::Make(text);
  }
  return {};
}

Error Connection::Publish(const std::string& msg, const std::string& key) {
  using namespace std::chrono_literals;
  std::lock_guard lk(mutexPublish);
  if (auto pending = Err()->TryRecv()) {
    log::Error("publish connection connect failed, err is ", *pending);
    (void)Reconnect(0);
  }
  if (!HasChannel()) platform::Sleep(2s);
  if (!HasChannel()) {
    log::Error("publishConnect create failed,发送消息失败msg:", msg);
    return Error::Make("publishConnect is nil");
  }
  const std::string exchange = ExchangeForKey(key, exchange_);
  if (auto err = impl_->PublishRaw(exchange, key, msg, platform::UuidV4())) {
    log::Error("发送消息失败msg:", err, msg);
    return err;
  }
  return {};
}

// PLACEHOLDER until publisher confirms land: a plain publish.
Error Connection::PublishConfirmed(const std::string& msg, const std::string& key,
                                   std::chrono::milliseconds) {
  return Publish(msg, key);
}

}  // namespace agent::msgq
