// The console's HTTP side: the JSON API, /metrics and the page, served from
// the binary; TLS and a token when asked for (always off loopback).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "console/intake.hpp"
#include "console/store.hpp"
#include "platform/error.hpp"

namespace agent::console {

struct WebOptions {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string tlsCert, tlsKey;
  std::string token;  // empty: none asked
  std::int64_t offlineAfter = 180;
};

// Boxes online and reports per second, sampled for the overview's plots.
class Series {
 public:
  struct Point {
    std::int64_t at;
    std::int64_t online;
    double reportsPerSecond;
  };
  void Add(Point p);
  std::deque<Point> Points() const;

 private:
  mutable std::mutex mu_;
  std::deque<Point> points_;
};

inline constexpr std::size_t kSeriesPoints = 6 * 360;  // six hours at one point every 10 s

class Web {
 public:
  static platform::Result<std::unique_ptr<Web>> Start(const WebOptions& o, const Store& store,
                                                      const Intake& intake, const Series& series);
  ~Web();
  Web(const Web&) = delete;
  Web& operator=(const Web&) = delete;
  int Port() const;
  std::string Url() const;

  struct Impl;

 private:
  Web() = default;
  std::unique_ptr<Impl> impl_;
};

// Whether host names this machine only.
bool IsLoopback(const std::string& host);
// The Prometheus label value, escaped.
std::string PromLabel(const std::string& v);

}  // namespace agent::console
