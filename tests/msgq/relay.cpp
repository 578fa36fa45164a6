#include "tests/msgq/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/harness.hpp"

namespace agent::testsupport {
namespace {

int listenLocal(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small receive buffer: a stalled relay blocks the agent's writes soon.
  const int small = 4096;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("relay: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connectLocal(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Relay::Relay(int targetPort, const std::string& certFile, const std::string& keyFile)
    : targetPort_(targetPort) {
  // TLS writes to a peer that hung up raise SIGPIPE, as the agent's own do.
  ::signal(SIGPIPE, SIG_IGN);
  if (!certFile.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("relay: cannot load " + certFile);
  }
  listenFd_ = listenLocal(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Relay::~Relay() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
  if (tls_) SSL_CTX_free(tls_);
}

void Relay::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lk(mu_);
    fds_.push_back(client);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void Relay::serve(int client) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) != 1) {  // the agent refused our certificate
      SSL_free(ssl);
      return;
    }
  }
  const int up = connectLocal(targetPort_);
  if (up >= 0) {
    std::lock_guard lk(mu_);
    fds_.push_back(up);
  }
  char buf[16384];
  while (up >= 0 && !stop_) {
    const bool fromAgent = !stalled_;
    pollfd fds[2] = {{client, static_cast<short>(fromAgent ? POLLIN : 0), 0}, {up, POLLIN, 0}};
    const bool pending = fromAgent && ssl && SSL_pending(ssl) > 0;
    if (!pending && ::poll(fds, 2, 100) <= 0) continue;
    // Stall may have come while poll waited: what arrived since stays unread.
    if (!stalled_ && (pending || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
      const int n =
          ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::read(client, buf, sizeof buf));
      if (n <= 0 || !sendAll(up, buf, static_cast<std::size_t>(n))) break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(up, buf, sizeof buf);
      if (n <= 0) break;
      const bool ok = ssl ? SSL_write(ssl, buf, static_cast<int>(n)) == n
                          : sendAll(client, buf, static_cast<std::size_t>(n));
      if (!ok) break;
    }
  }
  if (up >= 0) ::shutdown(up, SHUT_RDWR);
  ::shutdown(client, SHUT_RDWR);
  if (ssl) SSL_free(ssl);
}

void MakeServerCert(const std::string& dir, const std::string& name, const std::string& san) {
  auto run = [&dir](const std::vector<std::string>& argv) {
    const auto r = RunProgram(argv, dir);
    if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
  };
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  if (!std::filesystem::exists(dir + "/ca.pem")) {
    std::vector<std::string> a = {"openssl", "req", "-x509"};
    a.insert(a.end(), ec.begin(), ec.end());
    a.insert(a.end(), {"-days", "2", "-subj", "/CN=relay test CA", "-keyout", "ca.key.pem", "-out",
                       "ca.pem"});
    run(a);
  }
  std::vector<std::string> r = {"openssl", "req"};
  r.insert(r.end(), ec.begin(), ec.end());
  r.insert(r.end(), {"-subj", "/CN=relay", "-keyout", name + ".key.pem", "-out", name + ".csr"});
  run(r);
  WriteText(dir + "/" + name + ".ext", "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
  run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key.pem",
       "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".cert.pem"});
}

}  // namespace agent::testsupport
