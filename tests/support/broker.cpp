#include "tests/support/broker.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/task.hpp"

extern char** environ;

namespace agent::testsupport {
namespace {

amqp_connection_state_t st(void* p) { return static_cast<amqp_connection_state_t>(p); }

amqp_bytes_t bytesOf(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string str(amqp_bytes_t b) {
  return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

std::string replyText(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return amqp_error_string2(r.library_error);
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
      return std::to_string(m->reply_code) + " " + str(m->reply_text);
    }
    if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
      return std::to_string(m->reply_code) + " " + str(m->reply_text);
    }
  }
  return "unexpected reply";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

}  // namespace

// ---- BrokerClient --------------------------------------------------------

BrokerClient::BrokerClient() {
  auto s = amqp_new_connection();
  state_ = s;
  amqp_socket_t* sock = amqp_tcp_socket_new(s);
  if (!sock || amqp_socket_open(sock, "127.0.0.1", kBrokerPort) != AMQP_STATUS_OK)
    throw std::runtime_error("test client: broker not reachable (scripts/broker.sh start)");
  const amqp_rpc_reply_t r =
      amqp_login(s, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (r.reply_type != AMQP_RESPONSE_NORMAL)
    throw std::runtime_error("test client login: " + replyText(r));
  amqp_channel_open(s, 1);
  check("channel.open");
}

BrokerClient::~BrokerClient() {
  if (!state_) return;
  (void)amqp_channel_close(st(state_), 1, AMQP_REPLY_SUCCESS);
  (void)amqp_connection_close(st(state_), AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(st(state_));
}

void BrokerClient::check(const char* what) {
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(st(state_));
  if (r.reply_type != AMQP_RESPONSE_NORMAL)
    throw std::runtime_error(std::string("test client ") + what + ": " + replyText(r));
}

void BrokerClient::DeclareExchange(const std::string& name, const std::string& type) {
  amqp_exchange_declare(st(state_), 1, bytesOf(name), bytesOf(type), 0, 1, 0, 0, amqp_empty_table);
  check("exchange.declare");
}

void BrokerClient::DeleteExchange(const std::string& name) {
  amqp_exchange_delete(st(state_), 1, bytesOf(name), 0);
  check("exchange.delete");
}

void BrokerClient::DeclareQueue(const std::string& name, bool durable) {
  amqp_queue_declare(st(state_), 1, bytesOf(name), 0, durable ? 1 : 0, 0, 0, amqp_empty_table);
  check("queue.declare");
}

void BrokerClient::DeleteQueue(const std::string& name) {
  amqp_queue_delete(st(state_), 1, bytesOf(name), 0, 0);
  check("queue.delete");
}

void BrokerClient::Bind(const std::string& queue, const std::string& exchange,
                        const std::string& key) {
  amqp_queue_bind(st(state_), 1, bytesOf(queue), bytesOf(exchange), bytesOf(key), amqp_empty_table);
  check("queue.bind");
}

std::string BrokerClient::TempQueue(const std::string& exchange, const std::string& key) {
  const amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(st(state_), 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  check("queue.declare");
  const std::string name = str(ok->queue);
  Bind(name, exchange, key);
  return name;
}

void BrokerClient::Publish(const std::string& exchange, const std::string& key,
                           const std::string& body, const std::string& messageId) {
  amqp_basic_properties_t props;
  std::memset(&props, 0, sizeof props);
  if (!messageId.empty()) {
    props._flags = AMQP_BASIC_MESSAGE_ID_FLAG;
    props.message_id = bytesOf(messageId);
  }
  if (amqp_basic_publish(st(state_), 1, bytesOf(exchange), bytesOf(key), 0, 0, &props,
                         bytesOf(body)) != AMQP_STATUS_OK)
    throw std::runtime_error("test client publish failed");
}

std::optional<BrokerMessage> BrokerClient::Get(const std::string& queue,
                                               std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const amqp_rpc_reply_t r = amqp_basic_get(st(state_), 1, bytesOf(queue), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL)
      throw std::runtime_error("test client basic.get: " + replyText(r));
    if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
      const auto* ok = static_cast<const amqp_basic_get_ok_t*>(r.reply.decoded);
      BrokerMessage m;
      m.exchange = str(ok->exchange);
      m.routingKey = str(ok->routing_key);
      amqp_message_t msg;
      const amqp_rpc_reply_t rr = amqp_read_message(st(state_), 1, &msg, 0);
      if (rr.reply_type != AMQP_RESPONSE_NORMAL)
        throw std::runtime_error("test client read: " + replyText(rr));
      m.body = str(msg.body);
      m.flags = msg.properties._flags;
      m.contentType = str(msg.properties.content_type);
      m.contentEncoding = str(msg.properties.content_encoding);
      m.messageId = str(msg.properties.message_id);
      amqp_destroy_message(&msg);
      amqp_maybe_release_buffers(st(state_));
      return m;
    }
    amqp_maybe_release_buffers(st(state_));
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<BrokerMessage> BrokerClient::Drain(const std::string& queue,
                                               std::chrono::milliseconds window) {
  std::vector<BrokerMessage> out;
  const auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (auto m = Get(queue, left)) out.push_back(std::move(*m));
  }
  return out;
}

// ---- rabbitmqctl ---------------------------------------------------------

RunResult BrokerCtl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kSourceDir + "/scripts/broker.sh", "ctl", kBrokerDir, "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {}, std::chrono::seconds(60));
}

bool BrokerUp() {
  return RunProgram({kSourceDir + "/scripts/broker.sh", "status", kBrokerDir}).status == 0;
}

int ConsumersOn(const std::string& queue) {
  std::istringstream in(BrokerCtl({"-q", "-s", "list_queues", "name", "consumers"}).out);
  std::string name;
  int n = 0;
  while (in >> name >> n) {
    if (name == queue) return n;
  }
  return 0;
}

std::vector<std::string> ConnectionPids(const std::string& connectionName) {
  const RunResult r = BrokerCtl({"-q", "-s", "list_connections", "pid", "client_properties"});
  std::vector<std::string> pids;
  const std::string needle = "{\"connection_name\",\"" + connectionName + "\"}";
  for (const auto& l : lines(r.out)) {
    if (l.find(needle) != std::string::npos) pids.push_back(fields(l)[0]);
  }
  return pids;
}

namespace {
// Field `field` (0: pid, 1: peer port) of the broker's connections of one process.
std::vector<std::string> connectionFieldOf(pid_t process, const std::string& connectionName,
                                           std::size_t field) {
  namespace fs = std::filesystem;
  // Socket inodes of the process, then their local ports from /proc/net/tcp.
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> ports;
  for (const auto& l : lines(ReadText("/proc/net/tcp"))) {
    std::istringstream in(l);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (!inodes.count(inode) || local.size() < 5) continue;
    ports.insert(std::to_string(std::stoi(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  const RunResult r =
      BrokerCtl({"-q", "-s", "list_connections", "pid", "peer_port", "client_properties"});
  std::vector<std::string> pids;
  const std::string needle = "{\"connection_name\",\"" + connectionName + "\"}";
  for (const auto& l : lines(r.out)) {
    const auto f = fields(l);
    if (f.size() == 3 && ports.count(f[1]) && f[2].find(needle) != std::string::npos)
      pids.push_back(f[field]);
  }
  return pids;
}
}  // namespace

std::vector<std::string> ConnectionPidsOf(pid_t process, const std::string& connectionName) {
  return connectionFieldOf(process, connectionName, 0);
}

std::vector<std::string> ConnectionPortsOf(pid_t process, const std::string& connectionName) {
  return connectionFieldOf(process, connectionName, 1);
}

pid_t BrokerNodePid() {
  const std::string text = ReadText(kBrokerDir + "/node.pid");
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

int CloseConnections(const std::string& connectionName, const std::string& reason) {
  int n = 0;
  for (const auto& pid : ConnectionPids(connectionName)) {
    if (BrokerCtl({"-q", "close_connection", pid, reason}).status == 0) ++n;
  }
  return n;
}

std::vector<std::pair<std::string, std::string>> QueueBindings(const std::string& queue) {
  const RunResult r =
      BrokerCtl({"-q", "-s", "list_bindings", "source_name", "destination_name", "routing_key"});
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : lines(r.out)) {
    auto f = fields(l);
    if (f.size() == 3 && f[1] == queue) out.emplace_back(f[0], f[2]);
  }
  return out;
}

std::map<std::string, std::string> PeerCertSubjects() {
  const RunResult r =
      BrokerCtl({"-q", "-s", "list_connections", "client_properties", "peer_cert_subject"});
  std::map<std::string, std::string> out;
  for (const auto& l : lines(r.out)) {
    const auto f = fields(l);
    const std::string key = "{\"connection_name\",\"";
    const auto at = f[0].find(key);
    if (at == std::string::npos || f.size() < 2) continue;
    const auto from = at + key.size();
    out[f[0].substr(from, f[0].find('"', from) - from)] = f[1];
  }
  return out;
}

// ---- BrokerRelay ---------------------------------------------------------

struct BrokerRelay::Pair {
  int a = -1;
  int b = -1;
  std::thread pump;
};

BrokerRelay::BrokerRelay(int targetPort) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("relay: cannot listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = platform::Start("relay", [this] { acceptLoop(); });
}

BrokerRelay::~BrokerRelay() {
  stop_ = true;
  acceptor_.join();
  Disable();
  ::close(listenFd_);
}

void BrokerRelay::Enable() { enabled_ = true; }

void BrokerRelay::Disable() {
  enabled_ = false;
  std::vector<std::shared_ptr<Pair>> pairs;
  {
    std::lock_guard lk(mu_);
    pairs.swap(pairs_);
  }
  for (auto& p : pairs) {
    ::shutdown(p->a, SHUT_RDWR);
    ::shutdown(p->b, SHUT_RDWR);
    p->pump.join();
    ::close(p->a);
    ::close(p->b);
  }
}

void BrokerRelay::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (!enabled_) {
      ::close(client);
      continue;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(targetPort_));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(upstream);
      continue;
    }
    auto pair = std::make_shared<Pair>();
    pair->a = client;
    pair->b = upstream;
    pair->pump = platform::Start("relay-pump", [a = client, b = upstream] {
      char buf[16384];
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
          if (!fds[i].revents) continue;
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0) return;
          const int to = i == 0 ? b : a;
          for (ssize_t off = 0; off < n;) {
            const ssize_t w =
                ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return;
            off += w;
          }
        }
      }
    });
    std::lock_guard lk(mu_);
    pairs_.push_back(std::move(pair));
  }
}

int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- BackgroundProcess ---------------------------------------------------

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
}

BackgroundProcess::~BackgroundProcess() {
  if (Running()) (void)Stop(SIGKILL);
}

bool BackgroundProcess::Running() {
  if (status_ >= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int BackgroundProcess::Stop(int sig) {
  if (status_ >= 0) return status_;
  ::kill(pid_, sig);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

}  // namespace agent::testsupport
