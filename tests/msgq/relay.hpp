// A TCP relay in front of the broker for connection tests: it can stop
// reading what the agent sends (as a broker under a resource alarm does) and
// it can terminate TLS with a certificate the test made.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent::testsupport {

class Relay {
 public:
  // tls: the server side's certificate and key (PEM files); empty for plain TCP.
  explicit Relay(int targetPort, const std::string& certFile = {}, const std::string& keyFile = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int Port() const { return port_; }
  // From now on nothing more is read from the agent's side.
  void Stall() { stalled_ = true; }

 private:
  void acceptLoop();
  void serve(int client);

  int targetPort_;
  int port_ = 0;
  int listenFd_ = -1;
  SSL_CTX* tls_ = nullptr;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

// Makes a CA (ca.pem) and a server certificate signed by it with the given
// subjectAltName (e.g. "IP:127.0.0.1") in dir: <name>.cert.pem, <name>.key.pem.
void MakeServerCert(const std::string& dir, const std::string& name, const std::string& san);

}  // namespace agent::testsupport
