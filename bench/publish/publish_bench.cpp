// Publish of 300-byte reports through Connection::Publish against a raw
// rabbitmq-c publish loop on one connection, same broker, same run; and the
// confirmed publish (one message, then the broker's ack) against the plain one.
//   scripts/broker.sh start && build/bench/publish/publish_bench
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "msgq/connection.hpp"

namespace {

using namespace agent;

// Unrouted: the broker drops them, so no queue grows during the run.
const std::string kKey = "bench.unrouted";
const std::string kBody(300, 'r');

void configure() {
  config::testing::SetConfig(
      config::ParseYaml("mq:\n  protocol: amqp\n  host: 127.0.0.1\n  port: 5672\n  user: guest\n"
                        "  passwd: guest\n")
          .Value());
}

// One raw rabbitmq-c connection with a channel, publishing with the agent's properties.
class RawPublisher {
 public:
  RawPublisher() : st_(amqp_new_connection()) {
    amqp_socket_t* sock = amqp_tcp_socket_new(st_);
    ok_ =
        amqp_socket_open(sock, "127.0.0.1", 5672) == AMQP_STATUS_OK &&
        amqp_login(st_, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
            AMQP_RESPONSE_NORMAL;
    if (ok_) {
      amqp_channel_open(st_, 1);
      ok_ = amqp_get_rpc_reply(st_).reply_type == AMQP_RESPONSE_NORMAL;
    }
    std::memset(&props_, 0, sizeof props_);
    props_._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG |
                    AMQP_BASIC_MESSAGE_ID_FLAG;
    props_.content_type = amqp_cstring_bytes("Text/plain");
    props_.content_encoding = amqp_cstring_bytes("utf-8");
    props_.message_id = amqp_cstring_bytes("00000000-0000-4000-8000-000000000000");
  }
  ~RawPublisher() {
    if (ok_) {
      (void)amqp_channel_close(st_, 1, AMQP_REPLY_SUCCESS);
      (void)amqp_connection_close(st_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(st_);
  }
  bool Ok() const { return ok_; }
  bool Publish() {
    const amqp_bytes_t body{kBody.size(), const_cast<char*>(kBody.data())};
    return amqp_basic_publish(st_, 1, amqp_cstring_bytes("agent"), amqp_cstring_bytes(kKey.c_str()),
                              0, 0, &props_, body) == AMQP_STATUS_OK;
  }

 private:
  amqp_connection_state_t st_;
  amqp_basic_properties_t props_;
  bool ok_ = false;
};

msgq::Connection* agentPublisher() {
  configure();
  msgq::Connection& c = msgq::NewConnection("publish", "agent", {});
  if (!c.HasChannel() && c.Connect()) return nullptr;
  return &c;
}

void AgentPublish(benchmark::State& state) {
  msgq::Connection* c = agentPublisher();
  if (!c) {
    state.SkipWithError("broker not reachable: scripts/broker.sh start");
    return;
  }
  for (auto _ : state) {
    if (c->Publish(kBody, kKey)) {
      state.SkipWithError("publish failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void AgentPublishConfirmed(benchmark::State& state) {
  msgq::Connection* c = agentPublisher();
  if (!c) {
    state.SkipWithError("broker not reachable: scripts/broker.sh start");
    return;
  }
  // The broker answers in order: wait out what earlier runs left it to do.
  (void)c->PublishConfirmed(kBody, kKey, std::chrono::seconds(60));
  for (auto _ : state) {
    if (c->PublishConfirmed(kBody, kKey)) {
      state.SkipWithError("confirmed publish failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void RawPublish(benchmark::State& state) {
  RawPublisher raw;
  if (!raw.Ok()) {
    state.SkipWithError("broker not reachable: scripts/broker.sh start");
    return;
  }
  for (auto _ : state) {
    if (!raw.Publish()) {
      state.SkipWithError("publish failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(RawPublish)->MinTime(3.0)->UseRealTime();
BENCHMARK(AgentPublish)->MinTime(3.0)->UseRealTime();
BENCHMARK(AgentPublishConfirmed)->MinTime(3.0)->UseRealTime();

// The machine is shared with the broker: alternate short rounds of both and
// compare the medians, so a busy moment does not land on one side only.
void interleavedRatio(int rounds, int perRound) {
  RawPublisher raw;
  msgq::Connection* agentConn = agentPublisher();
  if (!raw.Ok() || !agentConn) return;
  auto rate = [perRound](auto&& publish, int n = 0) {
    if (n == 0) n = perRound;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) publish();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return n / d.count();
  };
  std::vector<double> raws, agents, confirmed;
  for (int r = 0; r < rounds; ++r) {
    raws.push_back(rate([&] { (void)raw.Publish(); }));
    agents.push_back(rate([&] { (void)agentConn->Publish(kBody, kKey); }));
    // Each waits for its answer: fewer per round, after the broker has caught
    // up with the plain round.
    (void)agentConn->PublishConfirmed(kBody, kKey, std::chrono::seconds(60));
    confirmed.push_back(
        rate([&] { (void)agentConn->PublishConfirmed(kBody, kKey); }, perRound / 10));
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double rawMedian = median(raws);
  const double agentMedian = median(agents);
  const double confirmedMedian = median(confirmed);
  std::printf("interleaved %d x %d publishes of %zu bytes: agent %.0f/s, raw %.0f/s, ratio %.2f\n",
              rounds, perRound, kBody.size(), agentMedian, rawMedian, agentMedian / rawMedian);
  std::printf("confirmed publish %.0f/s against plain %.0f/s: ratio %.3f\n", confirmedMedian,
              agentMedian, confirmedMedian / agentMedian);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  interleavedRatio(11, 20000);
  msgq::testing::ResetPool();
  benchmark::Shutdown();
  return 0;
}
