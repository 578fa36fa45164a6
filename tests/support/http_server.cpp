#include "tests/support/http_server.hpp"

#include <httplib.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/task.hpp"
#include "tests/support/harness.hpp"

namespace agent::testsupport {

struct HttpServer::Impl {
  std::string root;
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& server() { return *owned; }
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  Fault fault = Fault::None;
  int faultTimes = 0;

  Fault takeFault() {
    std::lock_guard lk(mu);
    if (fault == Fault::None) return Fault::None;
    const Fault f = fault;
    if (faultTimes > 0 && --faultTimes == 0) fault = Fault::None;
    return f;
  }
};

HttpServer::HttpServer(std::string rootDir) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(rootDir);
  impl_->owned = std::make_unique<httplib::Server>();
  start();
}

HttpServer::HttpServer(std::string rootDir, const std::string& certFile, const std::string& keyFile)
    : impl_(std::make_unique<Impl>()), tls_(true) {
  impl_->root = std::move(rootDir);
  impl_->owned = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  start();
}

void HttpServer::start() {
  Impl* impl = impl_.get();
  impl->server().Get(R"(/(.+))", [this, impl](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    const std::string name = req.matches[1];
    std::ifstream in(impl->root + "/" + name, std::ios::binary);
    if (!in || name.find("..") != std::string::npos) {
      res.status = 404;
      return;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    auto body = std::make_shared<std::string>(buf.str());
    switch (impl->takeFault()) {
      case Fault::Error500:
        res.status = 500;
        res.set_content("internal error", "text/plain");
        return;
      case Fault::Stall:
        // Half the body, then nothing until the server stops.
        res.set_content_provider(body->size(), "application/zip",
                                 [impl, body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write(body->data(), body->size() / 2);
                                     return true;
                                   }
                                   std::unique_lock lk(impl->mu);
                                   impl->cv.wait(lk, [impl] { return impl->stopping; });
                                   return false;
                                 });
        return;
      case Fault::Truncate:
        // The full length is announced, half is sent, the connection closes.
        res.set_content_provider(body->size(), "application/zip",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset != 0) return false;
                                   sink.write(body->data(), body->size() / 2);
                                   return true;
                                 });
        return;
      case Fault::Trickle:
        // Two bytes every 100 ms, without a length: never a stall, never done soon.
        res.set_chunked_content_provider(
            "application/zip", [impl, body](size_t offset, httplib::DataSink& sink) {
              if (offset >= body->size()) {
                sink.done();
                return true;
              }
              if (!sink.write(body->data() + offset, std::min<size_t>(2, body->size() - offset))) {
                return false;
              }
              std::unique_lock lk(impl->mu);
              return !impl->cv.wait_for(lk, std::chrono::milliseconds(100),
                                        [impl] { return impl->stopping; });
            });
        return;
      case Fault::Chunked:
        // The whole body at once, its length not announced.
        res.set_chunked_content_provider("application/zip",
                                         [body](size_t offset, httplib::DataSink& sink) {
                                           if (offset < body->size()) {
                                             sink.write(body->data(), body->size());
                                           } else {
                                             sink.done();
                                           }
                                           return true;
                                         });
        return;
      case Fault::None:
        res.set_content(*body, "application/zip");
        return;
    }
  });
  port_ = impl->server().bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("http server: cannot bind");
  thread_ = platform::Start("httpServer", [impl] { impl->server().listen_after_bind(); });
  // A stop before the loop runs would be lost.
  while (!impl->server().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server().stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::Url(const std::string& name) const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/" + name;
}

void HttpServer::SetFault(Fault fault, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->fault = fault;
  impl_->faultTimes = times < 0 ? 0 : times;
  if (times == 0) impl_->fault = Fault::None;
}

void MakeSelfSignedCert(const std::string& dir) {
  auto r = RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                       dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj",
                       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
  if (r.status != 0) throw std::runtime_error("openssl: " + r.err);
}

void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open " + path);
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    const bool dir = !e.name.empty() && e.name.back() == '/';
    const zip_int64_t idx = dir ? zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW)
                                : zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (dir) zip_source_free(src);
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
    const unsigned type = e.symlink ? S_IFLNK : dir ? S_IFDIR : S_IFREG;
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>((type | e.mode) << 16));
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close " + path);
}

}  // namespace agent::testsupport
