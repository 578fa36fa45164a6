#include <amqp.h>
#include <amqp_framing.h>
#include <fmt/format.h>

#include "log/log.hpp"
#include "msgq/connection.hpp"
#include "msgq/connection_impl.hpp"
#include "msgq/identity.hpp"
#include "platform/task.hpp"

namespace agent::msgq {
namespace {

using platform::Error;

constexpr const char* kGlobalExchange = "global.config.exchange";

// Selections of `size` more positions after `from`, in increasing order.
void combine(const std::vector<std::string>& elements, std::size_t from, std::size_t size,
             std::string prefix, std::vector<std::string>& out) {
  if (size == 0) {
    out.push_back(std::move(prefix));
    return;
  }
  for (std::size_t i = from; i + size <= elements.size(); ++i)
    combine(elements, i + 1, size - 1, prefix + "." + elements[i], out);
}

}  // namespace

std::vector<std::string> GroupExchanges(const std::vector<std::string>& elements) {
  std::vector<std::string> out(elements.begin(), elements.end());
  for (std::size_t k = 2; k <= elements.size(); ++k) {
    for (std::size_t i = 0; i + k <= elements.size(); ++i)
      combine(elements, i + 1, k - 1, elements[i], out);
  }
  return out;
}

Error Connection::BindQueue() {
  if (auto err = bindQueue(); err && platform::Stopping()) {
    // The stop closed the connection under the calls: nothing went wrong.
    return Error::Make(std::string(kStopping));
  } else {
    return err;
  }
}

Error Connection::bindQueue() {
  // Each failure is checked against a stop before it is logged or panics.
  auto quiet = [](const Error& err) { return err && platform::Stopping(); };
  auto declareQueue = [this](const std::string& q) {
    return impl_->Rpc([&](amqp_connection_state_t st) {
      amqp_queue_declare(st, kChannel, bytesOf(q), 0, 1, 0, 0, amqp_empty_table);
    });
  };
  auto declareExchange = [this](const std::string& x, const char* type) {
    return impl_->Rpc([&](amqp_connection_state_t st) {
      amqp_exchange_declare(st, kChannel, bytesOf(x), amqp_cstring_bytes(type), 0, 1, 0, 0,
                            amqp_empty_table);
    });
  };
  auto bind = [this](const std::string& q, const std::string& x) {
    return impl_->Rpc([&](amqp_connection_state_t st) {
      amqp_queue_bind(st, kChannel, bytesOf(q), bytesOf(x), bytesOf(q), amqp_empty_table);
    });
  };

  for (const std::string& q : queues_) {
    if (auto err = declareQueue(q)) {
      if (quiet(err)) return err;
      log::Error("error in declaring the queue ", err);
      return err;
    }
    if (auto err = declareExchange(exchange_, "topic")) {
      if (quiet(err)) return err;
      log::Error(fmt::format("Error in {} Exchange Declare: {}", exchange_, err.Text()));
      return err;
    }
    if (auto err = bind(q, exchange_)) {
      if (quiet(err)) return err;
      log::Error("Queue  Bind error: ", err);
      return err;
    }
    if (q.find("system") != std::string::npos) {
      if (auto err = declareExchange(kGlobalExchange, "fanout")) {
        if (quiet(err)) return err;
        log::Error(fmt::format("Error in Exchange Declare: {}", err.Text()));
        return err;
      }
      if (auto err = bind(q, kGlobalExchange)) {
        if (quiet(err)) return err;
        log::Error("Queue  Bind  error: ", err);
        return err;
      }
    }
    std::vector<std::string> elements = {Mode, Pipe, Organization};
    if (!Deploy.empty()) elements.push_back(Deploy);
    for (const std::string& x : GroupExchanges(elements)) {
      if (auto err = declareExchange(x, "fanout")) {
        if (quiet(err)) return err;
        log::Panic(fmt::format("Error in Exchange Declare: {}", err.Text()));
      }
      if (auto err = bind(q, x)) {
        if (quiet(err)) return err;
        log::Panic("Queue  Bind  error: ", err);
      }
      log::Info("bindExchange success : ", x);
    }
  }
  return {};
}

}  // namespace agent::msgq
