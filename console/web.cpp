#include "console/web.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "console/assets.hpp"
#include "console/log.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace agent::console {

namespace {

constexpr const char* kCookie = "console_token";
constexpr const char* kJson = "application/json; charset=utf-8";

// Nothing from a box can become code on the page: scripts and styles come
// from this server's own files only, never inline.
void secureHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                 "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookieValue(const httplib::Request& req, const std::string& name) {
  const std::string all = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string part = all.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (part.starts_with(name + "=")) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

void jsonError(httplib::Response& res, int status, const std::string& text) {
  platform::OrderedJson o = platform::OrderedJson::object();
  o["error"] = text;
  res.status = status;
  res.set_content(platform::ToJson(o), kJson);
}

bool intParam(const httplib::Request& req, const char* name, std::int64_t lo, std::int64_t hi,
              std::int64_t& out) {
  if (!req.has_param(name)) return true;
  const std::string v = req.get_param_value(name);
  std::int64_t n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || n < lo || n > hi) {
    return false;
  }
  out = n;
  return true;
}

// Resident memory and CPU seconds of this process.
void selfUsage(double& cpuSeconds, std::int64_t& rssBytes) {
  cpuSeconds = 0;
  rssBytes = 0;
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    cpuSeconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  if (statm >> size >> resident) rssBytes = resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string PromLabel(const std::string& v) {
  std::string out;
  for (const char ch : v.substr(0, 200)) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

void Series::Add(Point p) {
  std::lock_guard lk(mu_);
  points_.push_back(p);
  while (points_.size() > kSeriesPoints) points_.pop_front();
}

std::deque<Series::Point> Series::Points() const {
  std::lock_guard lk(mu_);
  return points_;
}

struct Web::Impl {
  WebOptions o;
  const Store* store = nullptr;
  const Intake* intake = nullptr;
  const Series* series = nullptr;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  bool allowed(const httplib::Request& req) const {
    if (o.token.empty()) return true;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ") && sameSecret(auth.substr(7), o.token)) return true;
    return sameSecret(cookieValue(req, kCookie), o.token);
  }

  void page(const httplib::Request& req, httplib::Response& res) const {
    secureHeaders(res);
    if (!allowed(req)) {
      res.status = 401;
      res.set_content(std::string(AssetText("login.html")), "text/html; charset=utf-8");
      return;
    }
    res.set_content(std::string(AssetText("index.html")), "text/html; charset=utf-8");
  }

  void login(const httplib::Request& req, httplib::Response& res) const {
    secureHeaders(res);
    const std::string given = req.get_param_value("token");
    if (o.token.empty() || !sameSecret(given, o.token)) {
      res.status = 401;
      res.set_content(std::string(AssetText("login.html")), "text/html; charset=utf-8");
      return;
    }
    res.set_header("Set-Cookie",
                   std::string(kCookie) + "=" + o.token +
                       "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=2592000");
    res.status = 303;
    res.set_header("Location", "/");
  }

  std::string stats() const {
    const std::int64_t now = platform::UnixSeconds();
    const Store::Counts c = store->Count(now, o.offlineAfter);
    platform::OrderedJson out = platform::OrderedJson::object();
    out["now"] = Rfc3339(now);
    out["offlineAfter"] = o.offlineAfter;
    out["boxes"] = {
        {"total", c.boxes}, {"online", c.online}, {"offline", c.offline}, {"never", c.never}};
    platform::OrderedJson versions = platform::OrderedJson::object();
    for (const auto& [v, n] : c.byVersion) versions[v] = n;
    out["versions"] = versions;
    out["tasks"] = {{"total", c.tasks},
                    {"ok", c.ok},
                    {"failed", c.failed},
                    {"noAnswer", c.noAnswer},
                    {"notSent", c.notSent}};
    platform::OrderedJson in = platform::OrderedJson::object();
    in["connected"] = intake->Connected();
    in["reports"] = intake->Total();
    in["lagSeconds"] = intake->LagSeconds();
    in["ingested"] = intake->Ingested();
    in["dropped"] = intake->Dropped();
    out["intake"] = in;
    platform::OrderedJson pts = platform::OrderedJson::array();
    for (const Series::Point& p : series->Points()) {
      pts.push_back({p.at, p.online, std::round(p.reportsPerSecond * 10) / 10});
    }
    out["series"] = pts;
    return platform::ToJson(out);
  }

  std::string metrics() const {
    const std::int64_t now = platform::UnixSeconds();
    const Store::Counts c = store->Count(now, o.offlineAfter);
    std::string m;
    m += "# HELP console_boxes Boxes by state.\n# TYPE console_boxes gauge\n";
    for (const auto& [s, n] :
         {std::pair{"online", c.online}, {"offline", c.offline}, {"never", c.never}}) {
      m += fmt::format("console_boxes{{state=\"{}\"}} {}\n", s, n);
    }
    m += "# HELP console_boxes_by_version Boxes by agent version.\n";
    m += "# TYPE console_boxes_by_version gauge\n";
    // Versions come from the boxes: a bounded number of series, the rest summed.
    std::int64_t other = 0;
    std::size_t shown = 0;
    for (const auto& [v, n] : c.byVersion) {
      if (shown++ < 100) {
        m += fmt::format("console_boxes_by_version{{version=\"{}\"}} {}\n", PromLabel(v), n);
      } else {
        other += n;
      }
    }
    if (other > 0) m += fmt::format("console_boxes_by_version{{version=\"(other)\"}} {}\n", other);
    m += "# HELP console_reports_ingested_total Reports stored, by type.\n";
    m += "# TYPE console_reports_ingested_total counter\n";
    for (const auto& [t, n] : intake->Ingested()) {
      m += fmt::format("console_reports_ingested_total{{type=\"{}\"}} {}\n", PromLabel(t), n);
    }
    m += "# HELP console_reports_dropped_total Reports dropped, by reason.\n";
    m += "# TYPE console_reports_dropped_total counter\n";
    for (const auto& [t, n] : intake->Dropped()) {
      m += fmt::format("console_reports_dropped_total{{reason=\"{}\"}} {}\n", t, n);
    }
    m += "# HELP console_intake_lag_seconds How long a report last waited in the queue.\n";
    m += "# TYPE console_intake_lag_seconds gauge\n";
    m += fmt::format("console_intake_lag_seconds {:.3f}\n", intake->LagSeconds());
    m += "# TYPE console_intake_connected gauge\n";
    m += fmt::format("console_intake_connected {}\n", intake->Connected() ? 1 : 0);
    m += "# HELP console_tasks Tasks kept.\n# TYPE console_tasks gauge\n";
    m += fmt::format("console_tasks {}\n", c.tasks);
    m += "# HELP console_task_outcomes Box outcomes over the tasks kept.\n";
    m += "# TYPE console_task_outcomes gauge\n";
    for (const auto& [s, n] : {std::pair{"ok", c.ok},
                               {"failed", c.failed},
                               {"noAnswer", c.noAnswer},
                               {"notSent", c.notSent}}) {
      m += fmt::format("console_task_outcomes{{outcome=\"{}\"}} {}\n", s, n);
    }
    double cpu = 0;
    std::int64_t rss = 0;
    selfUsage(cpu, rss);
    m += "# TYPE process_cpu_seconds_total counter\n";
    m += fmt::format("process_cpu_seconds_total {:.2f}\n", cpu);
    m += "# TYPE process_resident_memory_bytes gauge\n";
    m += fmt::format("process_resident_memory_bytes {}\n", rss);
    return m;
  }

  void routes() {
    httplib::Server& s = *server;
    auto api = [this](auto handler) {
      return [this, handler](const httplib::Request& req, httplib::Response& res) {
        secureHeaders(res);
        if (!allowed(req)) return jsonError(res, 401, "a token is required");
        handler(req, res);
      };
    };
    s.Get("/api/boxes", api([this](const httplib::Request& req, httplib::Response& res) {
            BoxQuery q;
            if (!intParam(req, "limit", 1, 1000, q.limit) ||
                !intParam(req, "offset", 0, INT64_MAX / 2, q.offset)) {
              return jsonError(res, 400, "limit is 1 to 1000, offset 0 or more");
            }
            q.q = req.get_param_value("q");
            if (req.has_param("online")) {
              const std::string v = req.get_param_value("online");
              if (v != "true" && v != "false")
                return jsonError(res, 400, "online is true or false");
              q.online = v == "true";
            }
            q.state = req.get_param_value("state");
            if (!q.state.empty() && q.state != "online" && q.state != "offline" &&
                q.state != "never") {
              return jsonError(res, 400, "state is online, offline or never");
            }
            for (const char* f : {"vendor", "organization", "pipe", "mode", "deploy", "version"}) {
              if (req.has_param(f)) q.equal[f] = req.get_param_value(f);
            }
            if (req.has_param("sort")) q.sort = req.get_param_value("sort");
            if (q.sort != "sn" && q.sort != "lastSeen" && q.sort != "version" &&
                q.sort != "vendor" && q.sort != "organization" && q.sort != "pipe" &&
                q.sort != "mode" && q.sort != "deploy") {
              return jsonError(res, 400, "unknown sort key");
            }
            q.desc = req.get_param_value("order") == "desc";
            res.set_content(store->BoxesJson(q, platform::UnixSeconds(), o.offlineAfter), kJson);
          }));
    s.Get(R"(/api/boxes/(.+))", api([this](const httplib::Request& req, httplib::Response& res) {
            auto box = store->BoxJson(req.matches[1], platform::UnixSeconds(), o.offlineAfter);
            if (!box) return jsonError(res, 404, "no such box");
            res.set_content(*box, kJson);
          }));
    s.Get("/api/tasks", api([this](const httplib::Request& req, httplib::Response& res) {
            std::int64_t limit = 100, offset = 0;
            if (!intParam(req, "limit", 1, 1000, limit) ||
                !intParam(req, "offset", 0, INT64_MAX / 2, offset)) {
              return jsonError(res, 400, "limit is 1 to 1000, offset 0 or more");
            }
            res.set_content(store->TasksJson(limit, offset), kJson);
          }));
    s.Get(R"(/api/tasks/(.+))", api([this](const httplib::Request& req, httplib::Response& res) {
            auto task = store->TaskJson(req.matches[1]);
            if (!task) return jsonError(res, 404, "no such task");
            res.set_content(*task, kJson);
          }));
    s.Get("/api/stats", api([this](const httplib::Request&, httplib::Response& res) {
            res.set_content(stats(), kJson);
          }));
    s.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
      secureHeaders(res);
      if (!allowed(req)) {
        res.status = 401;
        res.set_content("a token is required\n", "text/plain; charset=utf-8");
        return;
      }
      res.set_content(metrics(), "text/plain; version=0.0.4; charset=utf-8");
    });
    for (const auto& [name, type] : {std::pair{"app.js", "text/javascript; charset=utf-8"},
                                     {"style.css", "text/css; charset=utf-8"}}) {
      const std::string n = name, t = type;
      s.Get("/static/" + n, [n, t](const httplib::Request&, httplib::Response& res) {
        secureHeaders(res);
        res.set_content(std::string(AssetText(n)), t);
      });
    }
    for (const char* path : {"/", "/boxes", R"(/boxes/.+)", "/tasks", R"(/tasks/.+)"}) {
      s.Get(path, [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
    }
    s.Post("/login",
           [this](const httplib::Request& req, httplib::Response& res) { login(req, res); });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return;
      secureHeaders(res);
      res.set_content(res.status == 404 ? "not found\n" : "error\n", "text/plain; charset=utf-8");
    });
    s.set_payload_max_length(64 * 1024);
  }
};

platform::Result<std::unique_ptr<Web>> Web::Start(const WebOptions& o, const Store& store,
                                                  const Intake& intake, const Series& series) {
  std::unique_ptr<Web> w(new Web());
  w->impl_ = std::make_unique<Impl>();
  Impl& i = *w->impl_;
  i.o = o;
  i.store = &store;
  i.intake = &intake;
  i.series = &series;
  if (!o.tlsCert.empty()) {
    auto ssl = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
    if (!ssl->is_valid()) {
      return platform::Error::Make("cannot use the TLS certificate " + o.tlsCert + " and key " +
                                   o.tlsKey);
    }
    i.server = std::move(ssl);
  } else {
    i.server = std::make_unique<httplib::Server>();
  }
  i.routes();
  if (o.port == 0) {
    i.port = i.server->bind_to_any_port(o.host);
    if (i.port < 0) return platform::Error::Make("cannot listen on " + o.host);
  } else {
    if (!i.server->bind_to_port(o.host, o.port)) {
      return platform::Error::Make(fmt::format("cannot listen on {}:{}", o.host, o.port));
    }
    i.port = o.port;
  }
  i.thread = std::thread([&i] { i.server->listen_after_bind(); });
  return w;
}

Web::~Web() {
  if (impl_ && impl_->server) {
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  }
}

int Web::Port() const { return impl_->port; }

std::string Web::Url() const {
  const std::string host =
      impl_->o.host.find(':') != std::string::npos && impl_->o.host.front() != '['
          ? "[" + impl_->o.host + "]"
          : impl_->o.host;
  return fmt::format("{}://{}:{}/", impl_->o.tlsCert.empty() ? "http" : "https", host, impl_->port);
}

}  // namespace agent::console
