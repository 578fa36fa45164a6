// A plain rabbitmq-c client for the report benchmarks: guest on 127.0.0.1,
// channel 1, no reconnection. Failures show as -1, false or nothing.
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <optional>
#include <string>

namespace agent::bench {

class Raw {
 public:
  explicit Raw(int port = 5672) : st_(amqp_new_connection()) {
    amqp_socket_t* sock = amqp_tcp_socket_new(st_);
    ok_ = amqp_socket_open(sock, "127.0.0.1", port) == AMQP_STATUS_OK &&
          amqp_login(st_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
              AMQP_RESPONSE_NORMAL;
    if (ok_) {
      amqp_channel_open(st_, 1);
      ok_ = amqp_get_rpc_reply(st_).reply_type == AMQP_RESPONSE_NORMAL;
    }
  }
  ~Raw() {
    if (ok_) {
      (void)amqp_channel_close(st_, 1, AMQP_REPLY_SUCCESS);
      (void)amqp_connection_close(st_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(st_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Ok() const { return ok_; }
  amqp_connection_state_t State() { return st_; }

  // Declares the durable queue (or checks it, passive); its message count.
  long Declare(const std::string& queue, bool passive, amqp_table_t args = amqp_empty_table) {
    amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(st_, 1, amqp_cstring_bytes(queue.c_str()), passive, 1, 0, 0, args);
    const long count = ok ? static_cast<long>(ok->message_count) : -1;
    amqp_maybe_release_buffers(st_);
    return count;
  }
  bool DeclareExchange(const std::string& name, const std::string& type) {
    amqp_exchange_declare(st_, 1, amqp_cstring_bytes(name.c_str()),
                          amqp_cstring_bytes(type.c_str()), 0, 1, 0, 0, amqp_empty_table);
    const bool ok = amqp_get_rpc_reply(st_).reply_type == AMQP_RESPONSE_NORMAL;
    amqp_maybe_release_buffers(st_);
    return ok;
  }
  bool Bind(const std::string& queue, const std::string& exchange, const std::string& key) {
    amqp_queue_bind(st_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    const bool ok = amqp_get_rpc_reply(st_).reply_type == AMQP_RESPONSE_NORMAL;
    amqp_maybe_release_buffers(st_);
    return ok;
  }
  void Purge(const std::string& queue) {
    amqp_queue_purge(st_, 1, amqp_cstring_bytes(queue.c_str()));
    amqp_maybe_release_buffers(st_);
  }
  void Delete(const std::string& queue) {
    amqp_queue_delete(st_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
  }
  // The body of the next message on queue (taken, acknowledged), if any.
  std::optional<std::string> Get(const std::string& queue) {
    amqp_rpc_reply_t r = amqp_basic_get(st_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) {
      amqp_maybe_release_buffers(st_);
      return std::nullopt;
    }
    amqp_message_t msg;
    if (amqp_read_message(st_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    std::string body(static_cast<const char*>(msg.body.bytes), msg.body.len);
    amqp_destroy_message(&msg);
    amqp_maybe_release_buffers(st_);
    return body;
  }

 private:
  amqp_connection_state_t st_;
  bool ok_ = false;
};

}  // namespace agent::bench
