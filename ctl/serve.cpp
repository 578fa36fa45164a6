#include "ctl/serve.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "platform/task.hpp"

namespace agent::ctl {

using platform::Error;

struct ArchiveServer::Impl {
  httplib::Server server;
  std::thread thread;
  Archive archive;
  int listener = -1;  // the server's socket, from the library's socket-options hook
};

Error SplitHostPort(const std::string& hostPort, std::string& host, int& port) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0) return Error::Make("expected HOST:PORT");
  host = hostPort.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string p = hostPort.substr(colon + 1);
  const auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || port < 1 ||
      port > 65535) {
    return Error::Make("bad port in \"" + hostPort + "\"");
  }
  return {};
}

platform::Result<std::unique_ptr<ArchiveServer>> ArchiveServer::Start(const std::string& hostPort,
                                                                      const std::string& taskId,
                                                                      Archive archive) {
  std::string host;
  int port = 0;
  if (auto e = SplitHostPort(hostPort, host, port)) return e.WithContext("--serve");
  // The address goes into the task: it must be one the boxes can reach.
  if (host == "0.0.0.0" || host == "::" || host == "*") {
    return Error::Make("--serve needs the address the boxes reach, not " + host);
  }
  std::unique_ptr<ArchiveServer> s(new ArchiveServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& impl = *s->impl_;
  impl.archive = std::move(archive);
  const std::string path = "/" + taskId + "/" + impl.archive.name;
  impl.server.Get(path, [&impl](const httplib::Request&, httplib::Response& res) {
    res.set_content(impl.archive.bytes, "application/zip");
  });
  impl.server.set_socket_options([&impl](int sock) {
    // Not the library's SO_REUSEPORT: a second server on the port would
    // silently take half the fleet's downloads.
    const int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl.listener = sock;
  });
  if (!impl.server.bind_to_port(host.c_str(), port)) {
    return Error::Make("cannot listen on " + hostPort + " to serve the archive");
  }
  // The library listens with a backlog of 5: a fleet fetching at once would
  // overflow it and wait out the SYN retries (1, 3, 7, 15 s). Listening again
  // raises it.
  if (impl.listener >= 0) (void)::listen(impl.listener, SOMAXCONN);
  const bool v6 = host.find(':') != std::string::npos;
  s->url_ = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + path;
  impl.thread = platform::Start("serve", [&impl] { impl.server.listen_after_bind(); });
  // stop() before the loop runs would be lost and the thread never end.
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

ArchiveServer::~ArchiveServer() {
  if (!impl_) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace agent::ctl
