#include "console/store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace agent::console {

using platform::Error;
using platform::Json;
using platform::OrderedJson;
using platform::Result;

namespace {

// A prepared statement, finalised when it goes.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool Ok() const { return s_ != nullptr; }
  Stmt& Bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return s_ == nullptr ? SQLITE_ERROR : sqlite3_step(s_); }
  Error Run() {
    const int rc = Step();
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
    return Error::Make(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  std::string Text(int c) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(s_, c));
  }
  std::int64_t Int(int c) const { return sqlite3_column_int64(s_, c); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

constexpr const char* kSchema = R"(
create table if not exists boxes(sn text primary key, vendor text, organization text, pipe text,
  mode text, deploy text, version text, businesses text, plugins text, first_seen int,
  last_heart int, last_report int) without rowid;
create table if not exists tasks(task_id text primary key, kind text, body text, sns text,
  grp text, expected text, expect_count int, not_sent text, sent_at int, known int,
  expected_n int default 0, ok int default 0, failed int default 0, no_answer int default 0,
  not_sent_n int default 0);
create index if not exists tasks_sent on tasks(sent_at);
create table if not exists results(task_id text, sn text, status int, exit_code int,
  output text, at int, rkey text, body text, primary key(task_id, sn)) without rowid;
create index if not exists results_sn on results(sn, at);
create table if not exists events(id integer primary key, sn text, at int, type text, body text);
create index if not exists events_sn on events(sn, id);
create index if not exists events_at on events(at);
)";

Result<sqlite3*> openDb(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Error::Make("cannot open " + path + ": " + text);
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

void boxFields(OrderedJson& o, const Box& b, std::int64_t now, std::int64_t offlineAfter) {
  const std::int64_t seen = b.LastSeen();
  const bool online = seen > 0 && now - seen <= offlineAfter;
  o["sn"] = b.sn;
  o["vendor"] = b.vendor;
  o["organization"] = b.organization;
  o["pipe"] = b.pipe;
  o["mode"] = b.mode;
  o["deploy"] = b.deploy;
  o["version"] = b.version;
  o["online"] = online;
  o["state"] = seen == 0 ? "never" : online ? "online" : "offline";
  o["lastSeen"] = Rfc3339(seen);
  o["firstSeen"] = Rfc3339(b.firstSeen);
  o["lastHeartbeat"] = Rfc3339(b.lastHeart);
  o["lastReport"] = Rfc3339(b.lastReport);
}

Json parsedOr(const std::string& text, Json fallback) {
  auto v = platform::ParseJson(text);
  return v ? *v : fallback;
}

const std::string* fieldOf(const Box& b, const std::string& name) {
  if (name == "vendor") return &b.vendor;
  if (name == "organization") return &b.organization;
  if (name == "pipe") return &b.pipe;
  if (name == "mode") return &b.mode;
  if (name == "deploy") return &b.deploy;
  if (name == "version") return &b.version;
  return nullptr;
}

}  // namespace

std::string Rfc3339(std::int64_t unixSeconds) {
  if (unixSeconds <= 0) return {};
  const std::time_t t = unixSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, Retention r) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::Make("cannot create " + dir + ": " + std::strerror(errno));
  }
  std::unique_ptr<Store> s(new Store());
  s->retention_ = r;
  const std::string path = dir + "/console.db";
  auto db = openDb(path);
  if (!db) return db.Err();
  s->db_ = *db;
  // WAL lets the API read while the intake writes; FULL makes a commit
  // durable before its reports are acknowledged.
  for (const char* sql : {"pragma journal_mode=wal", "pragma synchronous=full", kSchema}) {
    if (auto e = s->exec(sql)) return e.WithContext(path);
  }
  auto reader = openDb(path);
  if (!reader) return reader.Err();
  s->reader_ = *reader;
  Stmt q(s->db_,
         "select sn, vendor, organization, pipe, mode, deploy, version, businesses, plugins, "
         "first_seen, last_heart, last_report from boxes");
  while (q.Step() == SQLITE_ROW) {
    Box b;
    b.sn = q.Text(0);
    b.vendor = q.Text(1);
    b.organization = q.Text(2);
    b.pipe = q.Text(3);
    b.mode = q.Text(4);
    b.deploy = q.Text(5);
    b.version = q.Text(6);
    b.businesses = q.Text(7);
    b.plugins = q.Text(8);
    b.firstSeen = q.Int(9);
    b.lastHeart = q.Int(10);
    b.lastReport = q.Int(11);
    s->boxes_.emplace_hint(s->boxes_.end(), b.sn, std::move(b));
  }
  return s;
}

Store::~Store() {
  sqlite3_close(reader_);
  sqlite3_close(db_);
}

Error Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string text = msg != nullptr ? msg : sqlite3_errmsg(db_);
  sqlite3_free(msg);
  return Error::Make("sqlite: " + text);
}

Box& Store::touch(const std::string& sn, std::map<std::string, Box>& changed) {
  auto it = changed.find(sn);
  if (it != changed.end()) return it->second;
  auto known = boxes_.find(sn);  // only this thread writes boxes_
  Box b;
  if (known != boxes_.end()) {
    b = known->second;
  } else {
    b.sn = sn;
  }
  return changed.emplace(sn, std::move(b)).first->second;
}

Error Store::Apply(const std::vector<Item>& batch) {
  if (auto e = exec("begin immediate")) return e;
  std::map<std::string, Box> changed;
  Error err;
  for (const Item& it : batch) {
    if ((err = applyOne(it, changed))) break;
  }
  if (!err) {
    Stmt up(db_,
            "insert or replace into boxes(sn, vendor, organization, pipe, mode, deploy, version, "
            "businesses, plugins, first_seen, last_heart, last_report) "
            "values(?,?,?,?,?,?,?,?,?,?,?,?)");
    for (const auto& [sn, b] : changed) {
      err = up.Bind(1, sn)
                .Bind(2, b.vendor)
                .Bind(3, b.organization)
                .Bind(4, b.pipe)
                .Bind(5, b.mode)
                .Bind(6, b.deploy)
                .Bind(7, b.version)
                .Bind(8, b.businesses)
                .Bind(9, b.plugins)
                .Bind(10, b.firstSeen)
                .Bind(11, b.lastHeart)
                .Bind(12, b.lastReport)
                .Run();
      if (err) break;
    }
  }
  if (!err) err = exec("commit");
  if (err) {
    (void)exec("rollback");
    tallies_.clear();  // they may hold results that were not stored
    return err;
  }
  std::unique_lock lk(boxMu_);
  for (auto& [sn, b] : changed) boxes_[sn] = std::move(b);
  return {};
}

Error Store::applyOne(const Item& it, std::map<std::string, Box>& changed) {
  using K = Item::Kind;
  if (it.kind == K::Sent) return storeSent(it, changed);
  Box& b = touch(it.sn, changed);
  if (b.firstSeen == 0) b.firstSeen = it.at;
  if (it.kind == K::Heart) {
    b.lastHeart = std::max(b.lastHeart, it.at);
    return {};
  }
  b.lastReport = std::max(b.lastReport, it.at);
  if (it.kind == K::Identity) {
    for (const auto& [to, from] : {std::pair{&b.vendor, &it.box.vendor},
                                   {&b.organization, &it.box.organization},
                                   {&b.pipe, &it.box.pipe},
                                   {&b.mode, &it.box.mode},
                                   {&b.version, &it.box.version}}) {
      if (!from->empty()) *to = *from;
    }
    // The deployment is absent when a box has none.
    if (!it.box.mode.empty()) b.deploy = it.box.deploy;
    if (it.hasLists) {
      b.businesses = it.box.businesses;
      b.plugins = it.box.plugins;
    }
  }
  if (it.kind == K::Result) {
    if (auto e = storeResult(it)) return e;
  }
  if (it.kind == K::Event || (it.kind == K::Result && it.type == "agentUpdate")) {
    Stmt ins(db_, "insert into events(sn, at, type, body) values(?,?,?,?)");
    if (auto e = ins.Bind(1, it.sn).Bind(2, it.at).Bind(3, it.type).Bind(4, it.body).Run()) {
      return e;
    }
    eventsTouched_.insert(it.sn);
  }
  return {};
}

Result<std::unique_ptr<msgq::Tally>> Store::loadTally(sqlite3* db,
                                                      const std::string& taskId) const {
  std::vector<std::string> expected, notSent;
  std::int64_t expectCount = -1;
  Stmt t(db, "select expected, expect_count, not_sent from tasks where task_id = ?");
  t.Bind(1, taskId);
  if (t.Step() == SQLITE_ROW) {
    (void)platform::DecodeValue(parsedOr(t.Text(0), Json::array()), expected);
    expectCount = t.Int(1);
    (void)platform::DecodeValue(parsedOr(t.Text(2), Json::array()), notSent);
  }
  auto tally = std::make_unique<msgq::Tally>(taskId, expected, expected.empty() ? expectCount : -1);
  for (const std::string& sn : notSent) tally->NotSent(sn);
  Stmt r(db, "select rkey, body from results where task_id = ? order by at");
  r.Bind(1, taskId);
  while (r.Step() == SQLITE_ROW) {
    msgq::Answer a;
    std::string note;
    (void)tally->Take(r.Text(0), r.Text(1), 0, a, note);
  }
  return tally;
}

Result<msgq::Tally*> Store::tallyOf(const std::string& taskId) {
  auto it = tallies_.find(taskId);
  if (it != tallies_.end()) return it->second.get();
  if (tallies_.size() >= 256) tallies_.clear();
  auto t = loadTally(db_, taskId);
  if (!t) return t.Err();
  return tallies_.emplace(taskId, std::move(*t)).first->second.get();
}

Error Store::writeSummary(const std::string& taskId, const msgq::Tally& t) {
  Stmt up(db_,
          "update tasks set expected_n = ?, ok = ?, failed = ?, no_answer = ?, not_sent_n = ? "
          "where task_id = ?");
  return up.Bind(1, t.Expected())
      .Bind(2, t.Ok())
      .Bind(3, t.Failed())
      .Bind(4, t.NoAnswer())
      .Bind(5, t.NotSentCount())
      .Bind(6, taskId)
      .Run();
}

Error Store::storeResult(const Item& it) {
  // A result for a task nobody announced (sent by another tool) still gets a row.
  Stmt task(db_,
            "insert or ignore into tasks(task_id, kind, body, sns, grp, expected, expect_count, "
            "not_sent, sent_at, known) values(?, '', '', '[]', '', '[]', -1, '[]', ?, 0)");
  if (auto e = task.Bind(1, it.taskId).Bind(2, it.at).Run()) return e;
  auto tally = tallyOf(it.taskId);
  if (!tally) return tally.Err();
  msgq::Answer a;
  std::string note;
  const msgq::Taken taken = (*tally)->Take(it.routingKey, it.body, 0, a, note);
  if (taken != msgq::Taken::Counted && taken != msgq::Taken::NotExpected) return {};
  Stmt ins(db_,
           "insert or ignore into results(task_id, sn, status, exit_code, output, at, rkey, "
           "body) values(?,?,?,?,?,?,?,?)");
  if (taken == msgq::Taken::NotExpected) {
    a.sn = it.sn;
    a.status = 0;
  }
  if (auto e = ins.Bind(1, it.taskId)
                   .Bind(2, a.sn)
                   .Bind(3, static_cast<std::int64_t>(a.status))
                   .Bind(4, a.exitCode)
                   .Bind(5, a.output)
                   .Bind(6, it.at)
                   .Bind(7, it.routingKey)
                   .Bind(8, it.body)
                   .Run()) {
    return e;
  }
  return writeSummary(it.taskId, **tally);
}

Error Store::storeSent(const Item& it, std::map<std::string, Box>& changed) {
  const msgq::SentTask& s = it.sent;
  Stmt up(db_,
          "insert into tasks(task_id, kind, body, sns, grp, expected, expect_count, not_sent, "
          "sent_at, known) values(?,?,?,?,?,?,?,?,?,1) on conflict(task_id) do update set "
          "kind = excluded.kind, body = excluded.body, sns = excluded.sns, grp = excluded.grp, "
          "expected = excluded.expected, expect_count = excluded.expect_count, "
          "not_sent = excluded.not_sent, sent_at = min(sent_at, excluded.sent_at), known = 1");
  if (auto e = up.Bind(1, s.taskId)
                   .Bind(2, s.kind)
                   .Bind(3, s.task)
                   .Bind(4, platform::ToJson(Json(s.sns)))
                   .Bind(5, s.group)
                   .Bind(6, platform::ToJson(Json(s.expected)))
                   .Bind(7, s.expectCount)
                   .Bind(8, platform::ToJson(Json(s.notSent)))
                   .Bind(9, s.sentAt)
                   .Run()) {
    return e;
  }
  // Boxes named by the operator are in the inventory, heard from or not.
  for (const auto* list : {&s.sns, &s.expected}) {
    for (const std::string& sn : *list) (void)touch(sn, changed);
  }
  tallies_.erase(s.taskId);
  auto tally = tallyOf(s.taskId);
  if (!tally) return tally.Err();
  return writeSummary(s.taskId, **tally);
}

Result<std::int64_t> Store::Prune(std::int64_t now) {
  std::int64_t removed = 0;
  if (auto e = exec("begin immediate")) return e;
  Error err;
  {
    Stmt old(db_, "delete from events where at < ?");
    err = old.Bind(1, now - retention_.eventDays * 86400).Run();
    removed += sqlite3_changes(db_);
  }
  if (!err) {
    Stmt many(db_,
              "delete from events where sn = ?1 and id <= (select id from events where sn = ?1 "
              "order by id desc limit 1 offset ?2)");
    for (const std::string& sn : eventsTouched_) {
      if ((err = many.Bind(1, sn).Bind(2, retention_.eventsPerBox).Run())) break;
      removed += sqlite3_changes(db_);
    }
  }
  if (!err) {
    const std::int64_t before = now - retention_.taskDays * 86400;
    Stmt r(db_,
           "delete from results where task_id in (select task_id from tasks where sent_at < ?)");
    err = r.Bind(1, before).Run();
    removed += sqlite3_changes(db_);
    if (!err) {
      Stmt t(db_, "delete from tasks where sent_at < ?");
      err = t.Bind(1, before).Run();
      removed += sqlite3_changes(db_);
    }
  }
  if (!err) err = exec("commit");
  if (err) {
    (void)exec("rollback");
    return err;
  }
  eventsTouched_.clear();
  tallies_.clear();
  return removed;
}

std::string Store::BoxesJson(const BoxQuery& q, std::int64_t now, std::int64_t offlineAfter) const {
  std::shared_lock lk(boxMu_);
  std::vector<const Box*> hits;
  for (const auto& [sn, b] : boxes_) {
    if (!q.q.empty() && sn.find(q.q) == std::string::npos) continue;
    const std::int64_t seen = b.LastSeen();
    const bool online = seen > 0 && now - seen <= offlineAfter;
    if (q.online && *q.online != online) continue;
    if (!q.state.empty()) {
      const char* state = seen == 0 ? "never" : online ? "online" : "offline";
      if (q.state != state) continue;
    }
    bool match = true;
    for (const auto& [name, want] : q.equal) {
      const std::string* v = fieldOf(b, name);
      if (v == nullptr || *v != want) {
        match = false;
        break;
      }
    }
    if (match) hits.push_back(&b);
  }
  if (q.sort != "sn" || q.desc) {
    auto key = [&](const Box* b) -> std::string {
      if (q.sort == "lastSeen") return fmt::format("{:020}", b->LastSeen());
      if (const std::string* v = fieldOf(*b, q.sort)) return *v;
      return b->sn;
    };
    std::vector<std::pair<std::string, const Box*>> keyed;
    keyed.reserve(hits.size());
    for (const Box* b : hits) keyed.emplace_back(key(b), b);
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      return q.desc ? b.first < a.first : a.first < b.first;
    });
    for (std::size_t i = 0; i < hits.size(); ++i) hits[i] = keyed[i].second;
  }
  OrderedJson out = OrderedJson::object();
  out["total"] = hits.size();
  OrderedJson list = OrderedJson::array();
  const auto begin = static_cast<std::size_t>(std::max<std::int64_t>(0, q.offset));
  for (std::size_t i = begin; i < hits.size() && i < begin + static_cast<std::size_t>(q.limit);
       ++i) {
    OrderedJson o = OrderedJson::object();
    boxFields(o, *hits[i], now, offlineAfter);
    list.push_back(std::move(o));
  }
  out["boxes"] = std::move(list);
  return platform::ToJson(out);
}

std::optional<std::string> Store::BoxJson(const std::string& sn, std::int64_t now,
                                          std::int64_t offlineAfter) const {
  OrderedJson o = OrderedJson::object();
  {
    std::shared_lock lk(boxMu_);
    auto it = boxes_.find(sn);
    if (it == boxes_.end()) return std::nullopt;
    boxFields(o, it->second, now, offlineAfter);
    o["businesses"] = parsedOr(it->second.businesses, Json::array());
    o["plugins"] = parsedOr(it->second.plugins, Json::array());
  }
  std::lock_guard lk(readMu_);
  OrderedJson events = OrderedJson::array();
  Stmt e(reader_, "select at, type, body from events where sn = ? order by id desc limit 200");
  e.Bind(1, sn);
  while (e.Step() == SQLITE_ROW) {
    OrderedJson ev = OrderedJson::object();
    ev["at"] = Rfc3339(e.Int(0));
    ev["type"] = e.Text(1);
    ev["body"] = e.Text(2);
    events.push_back(std::move(ev));
  }
  o["events"] = std::move(events);
  OrderedJson tasks = OrderedJson::array();
  Stmt t(reader_,
         "select r.task_id, r.status, r.exit_code, r.output, r.at, t.kind, t.sent_at from results "
         "r left join tasks t on t.task_id = r.task_id where r.sn = ? order by r.at desc limit "
         "200");
  t.Bind(1, sn);
  while (t.Step() == SQLITE_ROW) {
    OrderedJson r = OrderedJson::object();
    r["taskId"] = t.Text(0);
    r["kind"] = t.Text(5);
    r["status"] = t.Int(1);
    r["exitCode"] = t.Int(2);
    r["output"] = t.Text(3);
    r["at"] = Rfc3339(t.Int(4));
    r["seconds"] = std::max<std::int64_t>(0, t.Int(4) - t.Int(6));
    tasks.push_back(std::move(r));
  }
  o["tasks"] = std::move(tasks);
  return platform::ToJson(o);
}

namespace {

void summaryOf(OrderedJson& o, const Stmt& s, int from) {
  OrderedJson sum = OrderedJson::object();
  sum["expected"] = s.Int(from);
  sum["ok"] = s.Int(from + 1);
  sum["failed"] = s.Int(from + 2);
  sum["noAnswer"] = s.Int(from + 3);
  sum["notSent"] = s.Int(from + 4);
  o["summary"] = std::move(sum);
}

}  // namespace

std::string Store::TasksJson(std::int64_t limit, std::int64_t offset) const {
  std::lock_guard lk(readMu_);
  OrderedJson out = OrderedJson::object();
  {
    Stmt n(reader_, "select count(*) from tasks");
    out["total"] = n.Step() == SQLITE_ROW ? n.Int(0) : 0;
  }
  OrderedJson list = OrderedJson::array();
  Stmt s(reader_,
         "select task_id, kind, grp, sent_at, expected_n, ok, failed, no_answer, not_sent_n from "
         "tasks order by sent_at desc, task_id limit ? offset ?");
  s.Bind(1, limit).Bind(2, offset);
  while (s.Step() == SQLITE_ROW) {
    OrderedJson o = OrderedJson::object();
    o["taskId"] = s.Text(0);
    o["kind"] = s.Text(1);
    o["group"] = s.Text(2);
    o["sentAt"] = Rfc3339(s.Int(3));
    summaryOf(o, s, 4);
    list.push_back(std::move(o));
  }
  out["tasks"] = std::move(list);
  return platform::ToJson(out);
}

std::optional<std::string> Store::TaskJson(const std::string& taskId) const {
  std::lock_guard lk(readMu_);
  Stmt s(reader_,
         "select task_id, kind, grp, sent_at, expected_n, ok, failed, no_answer, not_sent_n, "
         "body, sns, expected, expect_count, not_sent, known from tasks where task_id = ?");
  s.Bind(1, taskId);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  OrderedJson o = OrderedJson::object();
  o["taskId"] = s.Text(0);
  o["kind"] = s.Text(1);
  o["group"] = s.Text(2);
  o["sentAt"] = Rfc3339(s.Int(3));
  o["announced"] = s.Int(14) != 0;
  summaryOf(o, s, 4);
  o["task"] = s.Text(9);
  o["sns"] = parsedOr(s.Text(10), Json::array());
  o["expectedSns"] = parsedOr(s.Text(11), Json::array());
  o["expectCount"] = s.Int(12);
  const Json notSent = parsedOr(s.Text(13), Json::array());
  o["notSentSns"] = notSent;
  const std::int64_t sentAt = s.Int(3);
  OrderedJson results = OrderedJson::array();
  std::set<std::string> answered;
  Stmt r(reader_,
         "select sn, status, exit_code, output, at from results where task_id = ? order by at, sn");
  r.Bind(1, taskId);
  while (r.Step() == SQLITE_ROW) {
    OrderedJson a = OrderedJson::object();
    a["sn"] = r.Text(0);
    a["status"] = r.Int(1);
    a["outcome"] = r.Int(1) == 1 ? "ok" : r.Int(1) == 2 ? "failed" : "not expected";
    a["exitCode"] = r.Int(2);
    a["output"] = r.Text(3);
    a["seconds"] = std::max<std::int64_t>(0, r.Int(4) - sentAt);
    answered.insert(r.Text(0));
    results.push_back(std::move(a));
  }
  // The expected boxes that did not answer are outcomes too.
  std::set<std::string> skipped;
  if (notSent.is_array()) {
    for (const Json& sn : notSent) {
      if (sn.is_string()) skipped.insert(sn.get<std::string>());
    }
  }
  const Json expected = parsedOr(s.Text(11), Json::array());
  if (expected.is_array()) {
    for (const Json& v : expected) {
      if (!v.is_string() || answered.contains(v.get<std::string>())) continue;
      OrderedJson a = OrderedJson::object();
      a["sn"] = v.get<std::string>();
      a["status"] = 0;
      a["outcome"] = skipped.contains(v.get<std::string>()) ? "not sent" : "no answer";
      results.push_back(std::move(a));
    }
  }
  o["results"] = std::move(results);
  return platform::ToJson(o);
}

Store::Counts Store::Count(std::int64_t now, std::int64_t offlineAfter) const {
  Counts c;
  {
    std::shared_lock lk(boxMu_);
    c.boxes = static_cast<std::int64_t>(boxes_.size());
    for (const auto& [sn, b] : boxes_) {
      const std::int64_t seen = b.LastSeen();
      if (seen == 0) {
        ++c.never;
      } else if (now - seen <= offlineAfter) {
        ++c.online;
      } else {
        ++c.offline;
      }
      ++c.byVersion[b.version];
    }
  }
  std::lock_guard lk(readMu_);
  Stmt s(reader_,
         "select count(*), coalesce(sum(ok),0), coalesce(sum(failed),0), "
         "coalesce(sum(no_answer),0), coalesce(sum(not_sent_n),0) from tasks");
  if (s.Step() == SQLITE_ROW) {
    c.tasks = s.Int(0);
    c.ok = s.Int(1);
    c.failed = s.Int(2);
    c.noAnswer = s.Int(3);
    c.notSent = s.Int(4);
  }
  return c;
}

}  // namespace agent::console
