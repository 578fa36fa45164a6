// agent-console as a whole process at 100,000 synthetic boxes, against a raw
// loop in the same run:
//   intake: 100,000 init reports and 100,000 heartbeats waiting on the
//           broker; the console started on them and timed until it has
//           stored them all, beside a raw loop that consumes the same
//           messages from its own queue and inserts the same rows (one
//           transaction and one multiple-ack per 2,000);
//   API:    /api/boxes, a page of 100 with a filter, p50 and p99;
//   restart: SIGKILL, 10,000 heartbeats sent while down, then the time until
//            the console serves again and until it has all of them.
// Needs the broker (scripts/sandbox.sh):  build/bench/console/console_bench [boxes]
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "console/intake.hpp"
#include "msgq/client.hpp"
#include "msgq/task_message.hpp"
#include "platform/json.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/harness.hpp"

using namespace std::chrono_literals;
using agent::platform::Json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kConsole = agent::testsupport::kBinDir + "/agent-console";

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::unique_ptr<agent::msgq::Client> open() {
  agent::msgq::DialSettings d;
  d.host = "127.0.0.1";
  d.user = "guest";
  d.passwd = "guest";
  d.name = "console-bench";
  auto c = agent::msgq::Client::Open(d);
  if (!c) throw std::runtime_error(c.Err().Text());
  return std::move(*c);
}

void check(const agent::platform::Error& e) {
  if (e) throw std::runtime_error(e.Text());
}

// Declares queue as the console does, bound to the report keys it reads.
void prepare(agent::msgq::Client& c, const std::string& queue) {
  agent::console::IntakeOptions o;
  check(c.DeclareExchange("agent", "topic"));
  check(c.DeclareDurableQueue(queue, o.maxLength, o.maxBytes));
  check(c.Bind(queue, "agent", "agent.report.#"));
  check(c.Bind(queue, "agent.heart.exchange", "agent.heart"));
}

void publish(agent::msgq::Client& c, int from, int to, bool reports) {
  for (int i = from; i < to; ++i) {
    const std::string sn = fmt::format("BENCH{:07}", i);
    if (reports) {
      check(c.Publish("agent", "agent.report.init",
                      fmt::format(R"({{"Mode":"m{}","Organization":"org{}","Pipe":"pipe{}",)"
                                  R"("Sn":"{}","Vendor":"v","Version":"1.0.{}"}})",
                                  i % 3, i % 7, i % 5, sn, i % 10)));
    }
    check(c.Publish("agent.heart.exchange", "agent.heart", sn));
    // A round trip now and then: the broker has taken everything before it,
    // so closing the connection loses nothing still in flight.
    if (i % 1000 == 999 || i + 1 == to) check(c.DeclareExchange("agent", "topic", true));
  }
}

void usage(pid_t pid, double& cpu, long& rssKb) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream in(line.substr(line.rfind(')') + 2));
  std::string f;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) ut = std::stod(f);
    if (i == 15) st = std::stod(f);
  }
  cpu = (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) rssKb = std::stol(line.substr(6));
  }
}

// The raw loop: consume and insert the same rows, one transaction and one ack per batch.
double rawLoop(const std::string& queue, std::int64_t total, const std::string& dbPath) {
  sqlite3* db = nullptr;
  sqlite3_open(dbPath.c_str(), &db);
  sqlite3_exec(db,
               "pragma journal_mode=wal; pragma synchronous=full; create table boxes(sn text "
               "primary key, vendor text, organization text, pipe text, mode text, deploy text, "
               "version text, businesses text, plugins text, first_seen int, last_heart int, "
               "last_report int) without rowid;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* up = nullptr;
  sqlite3_prepare_v2(db,
                     "insert into boxes(sn, vendor, organization, pipe, mode, version, "
                     "first_seen, last_heart, last_report) values(?,?,?,?,?,?,?,?,?) on "
                     "conflict(sn) do update set last_heart = max(last_heart, "
                     "excluded.last_heart), last_report = max(last_report, excluded.last_report)",
                     -1, &up, nullptr);
  auto c = open();
  check(c->Qos(4000));
  check(c->Consume(queue));
  const auto start = Clock::now();
  std::int64_t got = 0;
  std::uint64_t last = 0;
  int inBatch = 0;
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  const auto now = static_cast<std::int64_t>(time(nullptr));
  auto said = Clock::now();
  while (got < total) {
    if (Clock::now() - said > 10s) {
      std::cerr << fmt::format("raw loop: {} of {} so far\n", got, total);
      said = Clock::now();
    }
    auto m = c->Next(50ms);
    if (!m) throw std::runtime_error(m.Err().Text());
    if (*m) {
      ++got;
      last = (*m)->deliveryTag;
      std::string sn = (*m)->body;
      std::string vendor, org, pipe, mode, version;
      std::int64_t heart = now, report = 0;
      if ((*m)->routingKey != "agent.heart") {
        auto v = agent::platform::ParseJson((*m)->body);
        if (v && v->is_object()) {
          sn = v->value("Sn", "");
          vendor = v->value("Vendor", "");
          org = v->value("Organization", "");
          pipe = v->value("Pipe", "");
          mode = v->value("Mode", "");
          version = v->value("Version", "");
        }
        heart = 0;
        report = now;
      }
      int i = 1;
      for (const std::string* s : {&sn, &vendor, &org, &pipe, &mode, &version}) {
        sqlite3_bind_text(up, i++, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      }
      sqlite3_bind_int64(up, 7, now);
      sqlite3_bind_int64(up, 8, heart);
      sqlite3_bind_int64(up, 9, report);
      sqlite3_step(up);
      sqlite3_reset(up);
      ++inBatch;
    }
    if ((inBatch >= 2000 || (!*m && inBatch > 0))) {
      sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
      check(c->Ack(last, true));
      sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
      inBatch = 0;
    }
  }
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  if (inBatch > 0) check(c->Ack(last, true));
  const double s = secondsSince(start);
  sqlite3_finalize(up);
  sqlite3_close(db);
  return s;
}

Json stats(int port) {
  httplib::Client h("127.0.0.1", port);
  h.set_connection_timeout(1);
  auto r = h.Get("/api/stats");
  if (!r || r->status != 200) return nullptr;
  return Json::parse(r->body);
}

}  // namespace

int main(int argc, char** argv) {
  std::cout << std::unitbuf;
  const int boxes = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::int64_t total = 2LL * boxes;
  const auto totalD = static_cast<double>(total);
  agent::testsupport::TempDir dir;
  const std::string queue = "bench.console", raw = "bench.raw";
  {
    auto c = open();
    for (const std::string& q : {queue, raw}) {
      (void)agent::testsupport::BrokerCtl({"-q", "delete_queue", q});
      prepare(*c, q);
    }
    const auto t = Clock::now();
    publish(*c, 0, boxes, true);
    std::cout << fmt::format("published {} reports in {:.1f} s\n", total, secondsSince(t));
  }
  std::this_thread::sleep_for(2s);  // the broker settles its queues

  const double rawSeconds = rawLoop(raw, total, dir / "raw.db");
  std::cout << fmt::format("raw consume+insert loop: {:.0f} reports/s\n", totalD / rawSeconds);

  const int port = agent::testsupport::UnusedPort();
  const std::vector<std::string> argvConsole = {kConsole,
                                                "--broker",
                                                "amqp://guest:guest@127.0.0.1:5672/",
                                                "--data",
                                                dir / "console",
                                                "--listen",
                                                "127.0.0.1:" + std::to_string(port),
                                                "--queue",
                                                queue};
  auto console = std::make_unique<agent::testsupport::BackgroundProcess>(argvConsole, "");
  const auto start = Clock::now();
  double firstSeen = 0;
  for (;;) {
    Json s = stats(port);
    if (s.is_object()) {
      if (firstSeen == 0) firstSeen = secondsSince(start);
      if (s["intake"]["reports"].get<std::int64_t>() >= total) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const double consoleSeconds = secondsSince(start);
  double cpu = 0;
  long rssKb = 0;
  usage(console->Pid(), cpu, rssKb);
  std::cout << fmt::format(
      "console intake: {:.0f} reports/s (start to last stored, {:.2f} s), {:.2f} of the raw "
      "loop; {:.1f} us CPU per report; {:.0f} bytes resident per box\n",
      totalD / consoleSeconds, consoleSeconds, rawSeconds / consoleSeconds, cpu * 1e6 / totalD,
      static_cast<double>(rssKb) * 1024.0 / boxes);

  // The API: a page of 100 with a filter, at every offset of the filtered list.
  {
    httplib::Client h("127.0.0.1", port);
    std::vector<double> ms;
    for (int i = 0; i < 500; ++i) {
      const std::string path =
          fmt::format("/api/boxes?limit=100&offset={}&online=true&version=1.0.{}&pipe=pipe{}",
                      (i * 100) % 2000, i % 10, i % 5);
      const auto t = Clock::now();
      auto r = h.Get(path);
      ms.push_back(secondsSince(t) * 1000);
      if (!r || r->status != 200) throw std::runtime_error("GET " + path);
    }
    std::sort(ms.begin(), ms.end());
    std::cout << fmt::format(
        "/api/boxes filtered page of 100 at {} boxes: p50 {:.1f} ms, p99 "
        "{:.1f} ms\n",
        boxes, ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
  }

  // Restart: killed, boxes go on, started again.
  console.reset();  // SIGKILL
  {
    auto c = open();
    publish(*c, 0, 10000, false);
  }
  console = std::make_unique<agent::testsupport::BackgroundProcess>(argvConsole, "");
  const auto again = Clock::now();
  double serving = 0;
  for (;;) {
    Json s = stats(port);
    if (s.is_object()) {
      if (serving == 0) serving = secondsSince(again);
      if (s["intake"]["reports"].get<std::int64_t>() >= 10000) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::cout << fmt::format(
      "restart with {} boxes: serving again in {:.2f} s, the 10,000 heartbeats sent while down "
      "stored {:.2f} s after the start\n",
      boxes, serving, secondsSince(again));
  for (const std::string& q : {queue, raw}) {
    (void)agent::testsupport::BrokerCtl({"-q", "delete_queue", q});
  }
  return 0;
}
