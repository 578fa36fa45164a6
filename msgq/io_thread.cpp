// The I/O thread of a connection and what it shares with the callers: it reads
// every frame that arrives (deliveries, publisher confirms, heartbeats, a close
// from the broker) and turns losses into close notifications.
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include "msgq/connection_impl.hpp"

namespace agent::msgq {

using platform::Error;

namespace {

// Longest idle poll of the pump: well inside the heartbeat interval, so a due
// heartbeat goes out in time even when the broker sends nothing.
constexpr int kPumpIdleMillis = kHeartbeatSeconds * 1000 / 2;
// Frames read per turn of the lock, so acknowledgements and publishes get in.
constexpr int kFramesPerTurn = 64;

}  // namespace

void Link::Lost(const std::string& reason) {
  alive = false;
  // The connection's note first: its loss is the cause, and the first error
  // read is the one the reader logs.
  if (connNote) connNote->TrySend(reason);
  ChannelClosed(reason);
}

void Link::ChannelClosed(const std::string& reason) {
  channelOpen = false;
  if (chanNote) chanNote->TrySend(reason);
  DropConsumers();
  DropConfirms();
}

void Link::DropConsumers() {
  // What a stream still holds was never acknowledged: the broker hands it out
  // again, so the old handler must not run it as well.
  for (auto& [tag, stream] : consumers) stream->CloseDropping();
  consumers.clear();
}

void Link::DropConfirms() {
  for (auto& [tag, note] : confirms) note->Close();
  confirms.clear();
}

void Link::Confirmed(std::uint64_t tag, bool multiple, bool ack) {
  if (!multiple) {
    const auto it = confirms.find(tag);
    if (it == confirms.end()) return;  // a plain publish: nobody waits
    it->second->TrySend(ack);
    confirms.erase(it);
    return;
  }
  // Tag 0 with "multiple" covers everything outstanding.
  for (auto it = confirms.begin(); it != confirms.end() && (tag == 0 || it->first <= tag);) {
    it->second->TrySend(ack);
    it = confirms.erase(it);
  }
}

std::string Link::Failed(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      std::string text = libraryText(reply.library_error);
      if (reply.library_error != AMQP_STATUS_TIMEOUT) Lost(ExceptionText(kFrameError, text));
      return text;
    }
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
    std::string text = ExceptionText(m->reply_code, toString(m->reply_text));
    // The library never answers a close; without close-ok the broker keeps the socket.
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    Lost(text);
    return text;
  }
  if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
    std::string text = ExceptionText(m->reply_code, toString(m->reply_text));
    amqp_channel_close_ok_t ok{};
    if (amqp_send_method(state, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
      Lost(text);
    } else {
      ChannelClosed(text);
    }
    return text;
  }
  return fmt::format("unexpected method 0x{:08x} from the broker", reply.reply.id);
}

void Link::Nudge() {
  if (wakeFd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

void Link::NudgeIfBuffered() {
  if (state && alive && (amqp_frames_enqueued(state) || amqp_data_in_buffer(state))) Nudge();
}

namespace {

std::function<Error()> ackFor(const std::shared_ptr<Link>& link, std::uint64_t generation,
                              std::uint64_t tag) {
  return [weak = std::weak_ptr<Link>(link), generation, tag]() -> Error {
    const auto l = weak.lock();
    if (!l) return Error::Make("connection gone, delivery not acknowledged");
    std::lock_guard lk(l->mu);
    // A tag belongs to the channel it came from: sent on a newer channel it
    // would close that one.
    if (l->generation != generation || !l->alive || !l->channelOpen)
      return Error::Make("delivery from a closed channel, not acknowledged");
    const int st = amqp_basic_ack(l->state, kChannel, tag, 0);
    if (st != AMQP_STATUS_OK) {
      const std::string text = libraryText(st);
      l->Lost(ExceptionText(kFrameError, text));
      return Error::Make(text);
    }
    return {};
  };
}

// One delivery: the method frame is read, the content follows.
bool deliver(const std::shared_ptr<Link>& link, std::uint64_t generation,
             const amqp_frame_t& frame) {
  Link& l = *link;
  const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
  const std::string consumerTag = toString(d->consumer_tag);
  const std::uint64_t tag = d->delivery_tag;
  amqp_message_t msg;
  const amqp_rpc_reply_t r = amqp_read_message(l.state, frame.channel, &msg, 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    (void)l.Failed(r);
    return false;
  }
  Delivery dv;
  dv.Body = toString(msg.body);
  if (msg.properties._flags & AMQP_BASIC_MESSAGE_ID_FLAG)
    dv.MessageId = toString(msg.properties.message_id);
  dv.DeliveryTag = tag;
  amqp_destroy_message(&msg);
  dv.AckFn = ackFor(link, generation, tag);
  const auto it = l.consumers.find(consumerTag);
  if (it != l.consumers.end()) it->second->TrySend(std::move(dv));
  return true;
}

// Reads what has arrived; true when there may be more.
bool readFrames(const std::shared_ptr<Link>& link, std::uint64_t generation) {
  Link& l = *link;
  for (int i = 0; i < kFramesPerTurn; ++i) {
    amqp_frame_t frame;
    // Not zero: with a real deadline the library also notices a broker that
    // stopped sending heartbeats.
    timeval tv{0, 1};
    const int st = amqp_simple_wait_frame_noblock(l.state, &frame, &tv);
    if (st == AMQP_STATUS_TIMEOUT) return false;
    if (st != AMQP_STATUS_OK) {
      l.Lost(ExceptionText(kFrameError, libraryText(st)));
      return false;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD:
        if (!deliver(link, generation, frame)) return false;
        break;
      case AMQP_CONNECTION_CLOSE_METHOD:
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_rpc_reply_t reply{};
        reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
        reply.reply = frame.payload.method;
        (void)l.Failed(reply);
        if (!l.alive) return false;
        break;
      }
      case AMQP_BASIC_ACK_METHOD: {
        const auto* a = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
        l.Confirmed(a->delivery_tag, a->multiple != 0, true);
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* n = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
        l.Confirmed(n->delivery_tag, n->multiple != 0, false);
        break;
      }
      default:
        break;  // connection.blocked/unblocked and the like need no answer
    }
  }
  return true;
}

}  // namespace

// Keeps an idle connection answering heartbeats and notices a close from the
// broker at once; sleeps in poll while nothing arrives.
void PumpLoop(const std::shared_ptr<Link>& link, std::uint64_t generation, int sockfd,
              const std::atomic<bool>& stop) {
  bool more = true;
  for (;;) {
    if (!more) {
      pollfd fds[2] = {{sockfd, POLLIN, 0}, {link->wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, kPumpIdleMillis) > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(link->wakeFd, &v, sizeof v);
      }
    }
    if (stop.load()) return;
    std::lock_guard lk(link->mu);
    if (link->generation != generation || !link->alive) return;
    more = readFrames(link, generation);
    if (!link->alive) return;
    amqp_maybe_release_buffers(link->state);
  }
}

}  // namespace agent::msgq
