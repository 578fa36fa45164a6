// The real broker for tests: the node started by scripts/broker.sh, a small
// rabbitmq-c client to watch and feed it, rabbitmqctl, and a TCP relay that
// stands in for a broker that is down or drops its connections.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/harness.hpp"

namespace agent::testsupport {

inline const std::string kBrokerDir = "/tmp/agent-broker";
inline const std::string kBrokerTlsDir = kBrokerDir + "/tls";
inline constexpr int kBrokerPort = 5672;
inline constexpr int kBrokerTlsPort = 5671;

// What a consumer sees of one message.
struct BrokerMessage {
  std::string exchange;
  std::string routingKey;
  std::string body;
  std::uint32_t flags = 0;  // AMQP_BASIC_*_FLAG bits of the properties present
  std::string contentType;
  std::string contentEncoding;
  std::string messageId;
};

// A plain client on its own connection (guest on 127.0.0.1:5672). Failures
// throw std::runtime_error, which fails the calling test.
class BrokerClient {
 public:
  BrokerClient();
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  void DeclareExchange(const std::string& name, const std::string& type);
  void DeleteExchange(const std::string& name);
  void DeclareQueue(const std::string& name, bool durable);
  void DeleteQueue(const std::string& name);
  void Bind(const std::string& queue, const std::string& exchange, const std::string& key);
  // A new exclusive, server-named queue bound to exchange with key.
  std::string TempQueue(const std::string& exchange, const std::string& key);
  void Publish(const std::string& exchange, const std::string& key, const std::string& body,
               const std::string& messageId = {});
  // The next message on queue, waiting up to timeout.
  std::optional<BrokerMessage> Get(const std::string& queue,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every message that arrives on queue within the window.
  std::vector<BrokerMessage> Drain(const std::string& queue, std::chrono::milliseconds window);

 private:
  void check(const char* what);
  void* state_ = nullptr;
};

// rabbitmqctl against the test node (through scripts/broker.sh).
RunResult BrokerCtl(const std::vector<std::string>& args);
bool BrokerUp();
// Consumers on the queue now (0 when it does not exist).
int ConsumersOn(const std::string& queue);
// Broker pids of the connections that gave this connection_name.
std::vector<std::string> ConnectionPids(const std::string& connectionName);
// The same, only those of one local process (other boxes may share the broker).
std::vector<std::string> ConnectionPidsOf(pid_t process, const std::string& connectionName);
// The local ports of the same connections: what `ss -K sport` cuts.
std::vector<std::string> ConnectionPortsOf(pid_t process, const std::string& connectionName);
// The pid of the test node (from its pid file), to freeze it with SIGSTOP.
pid_t BrokerNodePid();
// Closes them from the broker side (reply code 320); returns how many.
int CloseConnections(const std::string& connectionName, const std::string& reason);
// (source exchange, routing key) of every binding whose destination is queue.
std::vector<std::pair<std::string, std::string>> QueueBindings(const std::string& queue);
// The configured peer certificate subject per connection_name.
std::map<std::string, std::string> PeerCertSubjects();

// Forwards 127.0.0.1:Port() to the broker while enabled; when disabled it
// refuses new connections and cuts the open ones without a word.
class BrokerRelay {
 public:
  explicit BrokerRelay(int targetPort = kBrokerPort);
  ~BrokerRelay();
  int Port() const { return port_; }
  void Enable();
  void Disable();

 private:
  void acceptLoop();
  int port_ = 0;
  int targetPort_;
  int listenFd_ = -1;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  struct Pair;
  std::mutex mu_;
  std::vector<std::shared_ptr<Pair>> pairs_;
};

// A free TCP port on 127.0.0.1 where nothing listens.
int UnusedPort();

// A program running in the background; killed (SIGKILL) when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd);
  ~BackgroundProcess();
  pid_t Pid() const { return pid_; }
  bool Running();
  // Sends sig and waits for the end; the exit status (128 + signal when killed).
  int Stop(int sig);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace agent::testsupport
