#include <amqp.h>
#include <amqp_framing.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// The frames of one publish (method, content header, the body in pieces of
// the frame size) in one buffer, encoded as the library encodes them; false
// when the library's encoder refuses.
bool encodePublish(std::string& out, amqp_connection_state_t st, const std::string& exchange,
                   const std::string& key, const amqp_basic_properties_t& props,
                   std::string_view body) {
  constexpr std::size_t kHeader = 7;
  const auto begin = [&out](std::uint8_t type) {
    const std::size_t at = out.size();
    out.push_back(static_cast<char>(type));
    out.append({'\0', static_cast<char>(kChannel)});
    out.append(4, '\0');  // size, set by end
    return at;
  };
  const auto end = [&out](std::size_t at) {
    const auto size = static_cast<std::uint32_t>(out.size() - at - kHeader);
    for (int i = 0; i < 4; ++i) out[at + 3 + i] = static_cast<char>(size >> (24 - 8 * i));
    out.push_back(static_cast<char>(AMQP_FRAME_END));
  };
  const auto be = [&out](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  // Room for what the encoders may write: the names are short strings.
  const std::size_t room = 4096 + exchange.size() + key.size();
  std::size_t at = begin(AMQP_FRAME_METHOD);
  be(AMQP_BASIC_PUBLISH_METHOD, 4);
  amqp_basic_publish_t m{};
  m.exchange = bytesOf(exchange);
  m.routing_key = bytesOf(key);
  std::size_t mark = out.size();
  out.resize(mark + room);
  int n = amqp_encode_method(AMQP_BASIC_PUBLISH_METHOD, &m, amqp_bytes_t{room, out.data() + mark});
  if (n < 0) return false;
  out.resize(mark + static_cast<std::size_t>(n));
  end(at);

  at = begin(AMQP_FRAME_HEADER);
  be(AMQP_BASIC_CLASS, 2);
  be(0, 2);  // weight
  be(body.size(), 8);
  mark = out.size();
  out.resize(mark + room);
  amqp_basic_properties_t p = props;
  n = amqp_encode_properties(AMQP_BASIC_CLASS, &p, amqp_bytes_t{room, out.data() + mark});
  if (n < 0) return false;
  out.resize(mark + static_cast<std::size_t>(n));
  end(at);

  const int frameMax = amqp_get_frame_max(st);
  const std::size_t piece = frameMax > static_cast<int>(kHeader + 1)
                                ? static_cast<std::size_t>(frameMax) - kHeader - 1
                                : body.size();
  for (std::size_t off = 0; off < body.size(); off += piece) {
    at = begin(AMQP_FRAME_BODY);
    out.append(body.substr(off, piece));
    end(at);
  }
  return true;
}

// Room a publishing thread keeps for its frames between publishes.
constexpr std::size_t kKeptFrames = 64 * 1024;

// Writes all of data to the library's socket (non-blocking: waits for room
// as the library does); false on a socket error.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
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
  amqp_basic_properties_t props = MessageProperties(messageId);

  std::lock_guard lk(link->mu);
  if (!link->alive || !link->channelOpen) return Error::Make(std::string(kNotOpen));
  // Over plain TCP the frames go out in one write (the library writes each
  // frame on its own, three system calls for every report).
  thread_local std::string frames;
  frames.clear();
  int st;
  if (link->plainTcp && encodePublish(frames, link->state, exchange, key, props, body)) {
    st = writeAll(link->sockfd.load(), frames) ? AMQP_STATUS_OK : AMQP_STATUS_SOCKET_ERROR;
    // One large message must not keep its size resident in every thread that sent it.
    if (frames.capacity() > kKeptFrames) std::string().swap(frames);
  } else {
    st = amqp_basic_publish(link->state, kChannel, bytesOf(exchange), bytesOf(key), 0, 0, &props,
                            bytesOf(body));
  }
  if (st != AMQP_STATUS_OK) {
    const std::string text = amqp_error_string2(st);
    // A failed write means the socket is gone: the close notes report it.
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
