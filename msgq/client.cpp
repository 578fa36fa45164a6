#include "msgq/client.hpp"

#include <amqp.h>

#include <cstring>
#include <ctime>

#include "msgq/connection_impl.hpp"
#include "platform/digest.hpp"

namespace agent::msgq {

using platform::Error;
using platform::Result;

namespace {

amqp_connection_state_t st(void* p) { return static_cast<amqp_connection_state_t>(p); }

// The broker's reason for a failed call; a broker-side close is answered so
// that the socket is let go at once.
std::string failure(amqp_connection_state_t s, const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return libraryText(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        const std::string text = ExceptionText(m->reply_code, toString(m->reply_text));
        amqp_channel_close_ok_t ok{};
        (void)amqp_send_method(s, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        return text;
      }
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        const std::string text = ExceptionText(m->reply_code, toString(m->reply_text));
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(s, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return text;
      }
      return "unexpected reply from the broker";
    default:
      return "no reply from the broker";
  }
}

ClientMessage messageOf(const amqp_message_t& msg) {
  ClientMessage m;
  const amqp_basic_properties_t& p = msg.properties;
  m.body = toString(msg.body);
  if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) m.messageId = toString(p.message_id);
  if (p._flags & AMQP_BASIC_TYPE_FLAG) m.type = toString(p.type);
  if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) m.correlationId = toString(p.correlation_id);
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG)
    m.timestampSeconds = static_cast<std::int64_t>(p.timestamp);
  return m;
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Open(const DialSettings& d) {
  auto dialed = Dial(d);
  if (!dialed) return dialed.Err();
  std::unique_ptr<Client> c(new Client());
  c->state_ = *dialed;
  c->open_ = true;
  amqp_channel_open(st(c->state_), kChannel);
  if (auto e = c->rpcResult("channel.open")) return e;
  return c;
}

Client::~Client() { (void)Close(); }

Error Client::rpcResult(const char* what) {
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(st(state_));
  amqp_maybe_release_buffers(st(state_));
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  const std::string text = failure(st(state_), r);
  open_ = false;  // every failure here closes the channel or the connection
  return Error::Make(std::string(what) + ": " + text);
}

Error Client::DeclareExchange(const std::string& name, const std::string& type, bool passive) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  amqp_exchange_declare(st(state_), kChannel, bytesOf(name), bytesOf(type), passive ? 1 : 0, 1, 0,
                        0, amqp_empty_table);
  return rpcResult("exchange.declare");
}

Error Client::DeclareQueue(const std::string& name, std::int64_t expiresMs, bool passive) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  amqp_table_entry_t entry;
  entry.key = amqp_cstring_bytes("x-expires");
  entry.value.kind = AMQP_FIELD_KIND_I64;
  entry.value.value.i64 = expiresMs;
  amqp_table_t args{expiresMs > 0 ? 1 : 0, &entry};
  amqp_queue_declare(st(state_), kChannel, bytesOf(name), passive ? 1 : 0, 0, 0, 0,
                     passive ? amqp_empty_table : args);
  return rpcResult("queue.declare");
}

Error Client::DeclareDurableQueue(const std::string& name, std::int64_t maxLength,
                                  std::int64_t maxBytes) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  amqp_table_entry_t entries[3];
  entries[0].key = amqp_cstring_bytes("x-max-length");
  entries[0].value.kind = AMQP_FIELD_KIND_I64;
  entries[0].value.value.i64 = maxLength;
  entries[1].key = amqp_cstring_bytes("x-max-length-bytes");
  entries[1].value.kind = AMQP_FIELD_KIND_I64;
  entries[1].value.value.i64 = maxBytes;
  entries[2].key = amqp_cstring_bytes("x-overflow");
  entries[2].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[2].value.value.bytes = amqp_cstring_bytes("drop-head");
  amqp_table_t args{3, entries};
  amqp_queue_declare(st(state_), kChannel, bytesOf(name), 0, 1, 0, 0, args);
  return rpcResult("queue.declare");
}

Error Client::Qos(std::uint16_t count) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  amqp_basic_qos(st(state_), kChannel, 0, count, 0);
  return rpcResult("basic.qos");
}

Error Client::Ack(std::uint64_t deliveryTag, bool multiple) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  const int rc = amqp_basic_ack(st(state_), kChannel, deliveryTag, multiple ? 1 : 0);
  if (rc != AMQP_STATUS_OK) {
    open_ = false;
    return Error::Make("basic.ack: " + libraryText(rc));
  }
  return {};
}

Error Client::DeclareQueue(const std::string& name, std::int64_t expiresMs,
                           std::int64_t maxLength) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  amqp_table_entry_t entries[2];
  int n = 0;
  for (const auto& [key, v] : {std::pair{"x-expires", expiresMs}, {"x-max-length", maxLength}}) {
    if (v <= 0) continue;
    entries[n].key = amqp_cstring_bytes(key);
    entries[n].value.kind = AMQP_FIELD_KIND_I64;
    entries[n].value.value.i64 = v;
    ++n;
  }
  amqp_queue_declare(st(state_), kChannel, bytesOf(name), 0, 0, 0, 0, amqp_table_t{n, entries});
  return rpcResult("queue.declare");
}

Error Client::DeleteQueue(const std::string& name) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  amqp_queue_delete(st(state_), kChannel, bytesOf(name), 0, 0);
  return rpcResult("queue.delete");
}

Error Client::BindAll(const std::string& queue, const std::string& exchange,
                      const std::vector<std::string>& keys) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  for (const std::string& key : keys) {
    amqp_queue_bind_t m{};
    m.queue = bytesOf(queue);
    m.exchange = bytesOf(exchange);
    m.routing_key = bytesOf(key);
    m.nowait = 1;
    m.arguments = amqp_empty_table;
    const int rc = amqp_send_method(st(state_), kChannel, AMQP_QUEUE_BIND_METHOD, &m);
    if (rc != AMQP_STATUS_OK) {
      open_ = false;
      return Error::Make("queue.bind: " + libraryText(rc));
    }
  }
  // A failed binding closes the channel: the passive declare after them
  // then fails with its reason.
  amqp_queue_declare(st(state_), kChannel, bytesOf(queue), 1, 0, 0, 0, amqp_empty_table);
  return rpcResult("queue.bind");
}

Error Client::Bind(const std::string& queue, const std::string& exchange, const std::string& key) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  amqp_queue_bind(st(state_), kChannel, bytesOf(queue), bytesOf(exchange), bytesOf(key),
                  amqp_empty_table);
  return rpcResult("queue.bind");
}

Error Client::Publish(const std::string& exchange, const std::string& key, const std::string& body,
                      const std::string& type) {
  PublishOptions o;
  o.type = type;
  return Publish(exchange, key, body, o);
}

Error Client::Publish(const std::string& exchange, const std::string& key, const std::string& body,
                      const PublishOptions& o) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  const std::string messageId = platform::UuidV4();
  amqp_basic_properties_t props = MessageProperties(messageId);
  if (!o.type.empty()) {
    props._flags |= AMQP_BASIC_TYPE_FLAG;
    props.type = bytesOf(o.type);
  }
  if (!o.correlationId.empty()) {
    props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = bytesOf(o.correlationId);
  }
  const std::string expiration = std::to_string(o.expirationMs);
  if (o.expirationMs > 0) {
    props._flags |= AMQP_BASIC_EXPIRATION_FLAG;
    props.expiration = bytesOf(expiration);
  }
  props._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
  props.timestamp = static_cast<uint64_t>(::time(nullptr));
  const int rc = amqp_basic_publish(st(state_), kChannel, bytesOf(exchange), bytesOf(key),
                                    o.mandatory ? 1 : 0, 0, &props, bytesOf(body));
  if (rc != AMQP_STATUS_OK) {
    open_ = false;
    return Error::Make("basic.publish: " + libraryText(rc));
  }
  return {};
}

Error Client::Consume(const std::string& queue, bool exclusive) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  amqp_basic_consume(st(state_), kChannel, bytesOf(queue), amqp_empty_bytes, 0, 0,
                     exclusive ? 1 : 0, amqp_empty_table);
  return rpcResult("basic.consume");
}

Result<std::optional<ClientMessage>> Client::Peek(const std::string& queue) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  const amqp_rpc_reply_t r = amqp_basic_get(st(state_), kChannel, bytesOf(queue), 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    open_ = false;
    return Error::Make("basic.get: " + failure(st(state_), r));
  }
  if (r.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::optional<ClientMessage>();
  const auto* ok = static_cast<const amqp_basic_get_ok_t*>(r.reply.decoded);
  const uint64_t tag = ok->delivery_tag;
  amqp_message_t msg;
  const amqp_rpc_reply_t rr = amqp_read_message(st(state_), kChannel, &msg, 0);
  if (rr.reply_type != AMQP_RESPONSE_NORMAL) {
    open_ = false;
    return Error::Make("basic.get: " + failure(st(state_), rr));
  }
  ClientMessage m = messageOf(msg);
  amqp_destroy_message(&msg);
  if (amqp_basic_reject(st(state_), kChannel, tag, 1) != AMQP_STATUS_OK) {
    open_ = false;
    return Error::Make("basic.reject: connection lost");
  }
  return std::optional<ClientMessage>(std::move(m));
}

Result<std::optional<ClientMessage>> Client::Next(std::chrono::milliseconds timeout) {
  if (!open_) return Error::Make(std::string(kNotOpen));
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  amqp_maybe_release_buffers(st(state_));
  amqp_envelope_t env;
  const amqp_rpc_reply_t r = amqp_consume_message(st(state_), &env, &tv, 0);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    ClientMessage m = messageOf(env.message);
    m.exchange = toString(env.exchange);
    m.routingKey = toString(env.routing_key);
    m.redelivered = env.redelivered != 0;
    m.deliveryTag = env.delivery_tag;
    amqp_destroy_envelope(&env);
    return std::optional<ClientMessage>(std::move(m));
  }
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) {
    return std::optional<ClientMessage>();
  }
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
      r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
    // A method frame instead of a delivery: a close from the broker ends
    // the session; anything else (a returned message) is read and dropped.
    amqp_frame_t frame;
    if (amqp_simple_wait_frame(st(state_), &frame) != AMQP_STATUS_OK) {
      open_ = false;
      return Error::Make("connection lost");
    }
    if (frame.frame_type == AMQP_FRAME_METHOD) {
      amqp_rpc_reply_t closed{};
      closed.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      closed.reply = frame.payload.method;
      if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
          frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        open_ = false;
        return Error::Make(failure(st(state_), closed));
      }
      if (frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
        open_ = false;
        return Error::Make("the broker ended the consumer (its queue was deleted)");
      }
      if (frame.payload.method.id == AMQP_BASIC_RETURN_METHOD) {
        const auto* ret = static_cast<const amqp_basic_return_t*>(frame.payload.method.decoded);
        ClientMessage m;
        m.exchange = toString(ret->exchange);
        m.routingKey = toString(ret->routing_key);
        m.returned = true;
        amqp_message_t msg;
        const amqp_rpc_reply_t rr = amqp_read_message(st(state_), frame.channel, &msg, 0);
        if (rr.reply_type != AMQP_RESPONSE_NORMAL) {
          open_ = false;
          return Error::Make("connection lost");
        }
        ClientMessage body = messageOf(msg);
        amqp_destroy_message(&msg);
        body.exchange = std::move(m.exchange);
        body.routingKey = std::move(m.routingKey);
        body.returned = true;
        return std::optional<ClientMessage>(std::move(body));
      }
    }
    return std::optional<ClientMessage>();
  }
  open_ = false;
  return Error::Make(failure(st(state_), r));
}

Error Client::Close() {
  if (state_ == nullptr) return {};
  if (open_) {
    const timeval tv{2, 0};
    (void)amqp_set_rpc_timeout(st(state_), &tv);
    (void)amqp_channel_close(st(state_), kChannel, AMQP_REPLY_SUCCESS);
    (void)amqp_connection_close(st(state_), AMQP_REPLY_SUCCESS);
  }
  open_ = false;
  amqp_destroy_connection(st(state_));
  state_ = nullptr;
  return {};
}

}  // namespace agent::msgq
