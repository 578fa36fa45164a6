// agent-console: keeps what the boxes report (inventory, task outcomes,
// events) and shows it as a web page, a JSON API and metrics.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <charconv>
#include <iostream>
#include <thread>

#include "console/intake.hpp"
#include "console/log.hpp"
#include "console/store.hpp"
#include "console/web.hpp"
#include "msgq/broker_settings.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace agent::console {
namespace {

constexpr int kExitUsage = 2;
std::atomic<bool> gStop{false};

void onSignal(int) { gStop = true; }

[[noreturn]] void usage(const std::string& text) {
  std::cerr << "agent-console: " << text << "\n";
  std::exit(kExitUsage);
}

template <class T>
T must(platform::Result<T> r, const std::string& context = {}) {
  if (!r) usage(context.empty() ? r.Err().Text() : context + ": " + r.Err().Text());
  return std::move(*r);
}

struct Options {
  std::string broker, passwordFile, ca, cert, key, config;
  std::string data = "./console-data";
  std::string listen = "127.0.0.1:8080";
  std::string tlsCert, tlsKey, tokenFile;
  std::int64_t offlineAfter = 180;
  Retention retention;
  IntakeOptions intake;
};

msgq::DialSettings brokerOf(const Options& c) {
  return must(msgq::BrokerFromOptions({c.broker, c.passwordFile, c.ca, c.cert, c.key, c.config}));
}

// HOST:PORT, [IPv6]:PORT; port 0 picks a free one.
void splitListen(const std::string& text, std::string& host, int& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) usage("--listen must be HOST:PORT");
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string p = text.substr(colon + 1);
  const auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || port < 0 ||
      port > 65535) {
    usage("bad port in --listen \"" + text + "\"");
  }
}

int run(int argc, char** argv) {
  CLI::App app{"agent-console: the fleet's live inventory and task history"};
  Options c;
  auto* g = "Broker";
  app.add_option("--broker", c.broker, "amqp[s]://USER[:PASS]@HOST[:PORT][/VHOST]")->group(g);
  app.add_option("--password-file", c.passwordFile, "file whose first line is the broker password")
      ->group(g);
  app.add_option("--ca", c.ca, "CA certificates (PEM) for amqps")->group(g);
  app.add_option("--cert", c.cert, "client certificate (PEM) for amqps")->group(g);
  app.add_option("--key", c.key, "client key (PEM) for amqps")->group(g);
  app.add_option("--config", c.config, "a box's YAML configuration (mq.* keys), plain or encrypted")
      ->group(g);
  app.add_option("--data", c.data, "directory of the database (default ./console-data)");
  app.add_option("--listen", c.listen, "HOST:PORT of the page and API (default 127.0.0.1:8080)");
  app.add_option("--tls-cert", c.tlsCert, "certificate (PEM) to serve HTTPS");
  app.add_option("--tls-key", c.tlsKey, "its key (PEM)");
  app.add_option("--token-file", c.tokenFile, "file whose first line is the access token");
  app.add_option("--offline-after", c.offlineAfter,
                 "seconds without a word before a box counts as offline (default 180)");
  app.add_option("--events-per-box", c.retention.eventsPerBox, "events kept per box (default 200)");
  app.add_option("--event-days", c.retention.eventDays, "days events are kept (default 30)");
  app.add_option("--task-days", c.retention.taskDays, "days tasks are kept (default 90)");
  app.add_option("--queue", c.intake.queue, "the intake queue's name (default agent.console)");
  app.add_option("--queue-max", c.intake.maxLength,
                 "reports the intake queue holds before the oldest go (default 5000000)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "agent-console: " << e.what() << " (see --help)\n";
    return kExitUsage;
  }
  const msgq::DialSettings broker = brokerOf(c);
  WebOptions w;
  splitListen(c.listen, w.host, w.port);
  if (c.offlineAfter <= 0) usage("--offline-after must be a positive number of seconds");
  if (c.retention.eventsPerBox < 1 || c.retention.eventDays < 1 || c.retention.taskDays < 1) {
    usage("retention settings must be at least 1");
  }
  if (c.intake.maxLength < 1000) usage("--queue-max must be at least 1000");
  if (c.intake.queue.empty()) usage("--queue must not be empty");
  w.offlineAfter = c.offlineAfter;
  if (c.tlsCert.empty() != c.tlsKey.empty()) usage("--tls-cert and --tls-key go together");
  w.tlsCert = c.tlsCert;
  w.tlsKey = c.tlsKey;
  if (!c.tokenFile.empty()) {
    std::string t = must(platform::ReadFile(c.tokenFile), "--token-file");
    w.token = t.substr(0, t.find('\n'));
    if (w.token.size() < 16)
      usage("the token in " + c.tokenFile + " is shorter than 16 characters");
    for (const unsigned char ch : w.token) {
      if (ch <= ' ' || ch == ';' || ch == ',' || ch >= 0x7f) {
        usage("the token in " + c.tokenFile + " must be printable ASCII without ; or ,");
      }
    }
  }
  // Off this machine the inventory is read only over TLS and with the token.
  if (!IsLoopback(w.host) && (w.tlsCert.empty() || w.token.empty())) {
    usage("listening on " + w.host + " needs --tls-cert, --tls-key and --token-file");
  }

  auto store = must(Store::Open(c.data, c.retention), "--data");
  Intake intake(*store, broker, c.intake);
  Series series;
  auto web = must(Web::Start(w, *store, intake, series));
  Log("serving " + web->Url() + ", data in " + c.data);
  std::cout << web->Url() << std::endl;

  std::thread in([&] { intake.Run(gStop); });
  // Samples for the plots, and the retention now and then.
  std::int64_t lastTotal = intake.Total();
  std::int64_t lastPrune = 0;
  int ticks = 0;
  while (!gStop.load()) {
    platform::Sleep(std::chrono::milliseconds(100));
    if (++ticks < 100) continue;
    ticks = 0;
    const std::int64_t now = platform::UnixSeconds();
    const std::int64_t total = intake.Total();
    series.Add({now, store->Count(now, c.offlineAfter).online,
                static_cast<double>(total - lastTotal) / 10.0});
    lastTotal = total;
    if (now - lastPrune >= 600) {
      lastPrune = now;
      // The intake owns the writer: it prunes between batches.
      intake.RequestPrune();
    }
  }
  in.join();
  web.reset();
  Log("stopped");
  return 0;
}

}  // namespace
}  // namespace agent::console

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = agent::console::onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  try {
    return agent::console::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "agent-console: " << e.what() << "\n";
    return 2;
  }
}
