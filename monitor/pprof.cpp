#include "monitor/pprof.hpp"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace agent::monitor {
namespace {

// gperftools' CPU profiler, loaded only when the endpoint starts so that a
// worker without it does not carry the library.
struct Profiler {
  int (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  bool Load() {
    if (start) return true;
    void* lib = ::dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    start = reinterpret_cast<int (*)(const char*)>(::dlsym(lib, "ProfilerStart"));
    stop = reinterpret_cast<void (*)()>(::dlsym(lib, "ProfilerStop"));
    return start && stop;
  }
};

const char kIndex[] =
    "<html><head><title>/debug/pprof/</title></head><body>/debug/pprof/<br><br>"
    "<a href=\"cmdline\">cmdline</a><br><a href=\"profile\">profile</a> (CPU, ?seconds=N)<br>"
    "<a href=\"symbol\">symbol</a><br><a href=\"trace\">trace</a><br></body></html>";

std::string bindError() {
  // The server does not say why it could not listen; ask the kernel the same question.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kPprofPort);
  int err = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) err = errno;
  if (fd >= 0) ::close(fd);
  return std::string("listen tcp :") + std::to_string(kPprofPort) +
         ": bind: " + (err ? std::strerror(err) : "cannot listen");
}

}  // namespace

std::optional<long> ProfileSeconds(const std::string* param) {
  if (param == nullptr) return kDefaultProfileSeconds;
  errno = 0;
  const long seconds = std::strtol(param->c_str(), nullptr, 10);
  if (errno == ERANGE && seconds > 0) return std::nullopt;
  if (seconds <= 0) return kDefaultProfileSeconds;
  if (seconds > kMaxProfileSeconds) return std::nullopt;
  return seconds;
}

void StartPprof() {
  httplib::Server srv;
  Profiler prof;
  std::mutex profMu;
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    auto raw = platform::ReadFile("/proc/self/cmdline");
    std::string text = raw ? *raw : std::string();
    if (!text.empty() && text.back() == '\0') text.pop_back();
    res.set_content(text, "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/symbol", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("num_symbols: 1\n", "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    res.status = 501;
    res.set_content("execution traces are not available in this agent\n",
                    "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/profile", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string param = req.get_param_value("seconds");
    const std::optional<long> seconds = ProfileSeconds(req.has_param("seconds") ? &param : nullptr);
    if (!seconds) {
      log::Error("pprof profile refused, seconds out of range ", param);
      res.status = 400;
      res.set_content("seconds must be at most " + std::to_string(kMaxProfileSeconds) + "\n",
                      "text/plain");
      return;
    }
    std::unique_lock lk(profMu, std::try_to_lock);
    if (!lk.owns_lock() || !prof.Load()) {
      res.status = 500;
      res.set_content(
          lk.owns_lock() ? "profiler library not available\n" : "a profile is already running\n",
          "text/plain");
      return;
    }
    char path[] = "/tmp/agent-cpu-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    prof.start(path);
    platform::Sleep(std::chrono::seconds(*seconds));
    prof.stop();
    auto data = platform::ReadFile(path);
    ::unlink(path);
    res.set_content(data ? *data : std::string(), "application/octet-stream");
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  });
  if (!srv.bind_to_port("0.0.0.0", kPprofPort)) {
    log::Panic("start pprof failed, err is ", bindError());
  }
  if (!srv.listen_after_bind())
    log::Panic("start pprof failed, err is ", std::string("server stopped"));
}

}  // namespace agent::monitor
