// A real HTTP server for tests: serves the files of a directory on a
// loopback port, and can answer with a server error, stall in the middle of a
// body, cut a body short, trickle it a few bytes at a time, or send it without
// announcing its length, on request. Also builds real zip archives.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace agent::testsupport {

class HttpServer {
 public:
  enum class Fault { None, Error500, Stall, Truncate, Trickle, Chunked };

  explicit HttpServer(std::string rootDir);
  // HTTPS with this certificate and key (PEM files).
  HttpServer(std::string rootDir, const std::string& certFile, const std::string& keyFile);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // http://127.0.0.1:<port>/<name>, or https://localhost:<port>/<name>
  std::string Url(const std::string& name) const;
  // The next `times` requests get the fault (all of them when times < 0);
  // later ones are served normally.
  void SetFault(Fault fault, int times = -1);
  // Requests seen so far.
  int Requests() const { return requests_.load(); }

  struct Impl;

 private:
  void start();
  std::unique_ptr<Impl> impl_;
  bool tls_ = false;
  std::atomic<int> requests_{0};
  std::thread thread_;
  int port_ = 0;
};

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;  // unix permission bits
  bool symlink = false;  // content is the link target
};

// A self-signed certificate for "localhost" (cert.pem, key.pem in dir), made
// with the openssl command.
void MakeSelfSignedCert(const std::string& dir);

// Writes a zip archive with these entries (made on unix) to path.
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace agent::testsupport
