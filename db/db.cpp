#include "db/db.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/clock.hpp"

namespace agent::db {
namespace {

using namespace std::chrono_literals;

// One connection in serialized mode; the lock keeps each statement's error
// text with the statement that caused it.
struct Handle {
  std::mutex mu;
  sqlite3* db = nullptr;
  std::string path;
  Error openError;
  // Compiled statements of this connection by their text: compiling cost
  // more than running one. Each is reset and unbound whenever it is here.
  std::map<std::string, sqlite3_stmt*, std::less<>> stmts;
};
Handle& handle() {
  static Handle h;
  return h;
}

// The statements are the agent's own fixed texts; the bound only guards
// against a caller that builds its text from values.
constexpr std::size_t kMaxCachedStatements = 64;

// Finalizes the kept statements, then closes: a connection with a statement
// left open would stay open behind its back.
void closeLocked(Handle& h) {
  for (auto& [sql, st] : h.stmts) sqlite3_finalize(st);
  h.stmts.clear();
  if (h.db) sqlite3_close_v2(h.db);
  h.db = nullptr;
}

constexpr const char* kCreate[] = {
    "create table task_record (id varchar(32) not null, sn varchar(64) not null, signal varchar(8) "
    "not null, tag varchar(32) not null, version varchar(512) not null, status int not null "
    "default 0, report_status int not null default 0, need_report int not null default 0, "
    "create_time INTEGER not null)",
    "create table tag (id varchar(32) not null, name varchar(32), sn varchar(64) not null, "
    "version varchar(512) not null, param TEXT, image_id varchar(64), checksum varchar(64) not "
    "null, type varchar(32), status int not null default 0, businessId int, versionId int, "
    "create_time INTEGER not null, reserve_int_1 int, reserve_int_2 int, reserve_int_3 int, "
    "reserve_str_1 TEXT, reserve_str_2 TEXT, reserve_str_3 TEXT)",
    "create table flow (checksum varchar(64) not null)",
};
constexpr const char* kTables[] = {"task_record", "tag", "flow"};

Error sqlError(sqlite3* db) {
  std::string text = sqlite3_errmsg(db);
  // For a failure of the file system SQLite's summary ("disk I/O error") hides
  // the reason a reader needs: no space left, no descriptor left.
  switch (sqlite3_errcode(db)) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
      if (int e = sqlite3_system_errno(db); e != 0 || sqlite3_errcode(db) == SQLITE_FULL) {
        // A short write to a full file system leaves no errno behind.
        if (e == 0) e = ENOSPC;
        return Error::WithErrno(e, text + " (" + std::strerror(e) + ")");
      }
      break;
    default:
      break;
  }
  return Error::Make(text);
}

Error bindAll(sqlite3* db, sqlite3_stmt* st, const std::vector<Param>& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (const auto* s = std::get_if<std::string>(&data[i])) {
      rc = sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (const auto* l = std::get_if<std::int64_t>(&data[i])) {
      rc = sqlite3_bind_int64(st, idx, *l);
    } else {
      rc = sqlite3_bind_int(st, idx, std::get<int>(data[i]));
    }
    if (rc != SQLITE_OK) return sqlError(db);
  }
  return {};
}

// A compiled statement lent out of the connection's cache for one use (the
// lock held): taken out while in use, so a nested use of the same text gets
// one of its own. Put back reset and unbound after a use that ran to its end;
// after a failure or an interrupted use it is finalized and compiled afresh
// next time.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (st_ == nullptr) return;
    if (reusable_ && h_->db != nullptr && h_->stmts.size() < kMaxCachedStatements) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
      if (h_->stmts.emplace(std::move(sql_), st_).second) return;
    }
    sqlite3_finalize(st_);
  }

  // The statement for sql, or the compiler's error.
  Error Prepare(Handle& h, std::string_view sql) {
    h_ = &h;
    if (auto it = h.stmts.find(sql); it != h.stmts.end()) {
      st_ = it->second;
      sql_ = std::move(h.stmts.extract(it).key());
      return {};
    }
    if (sqlite3_prepare_v3(h.db, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) {
      return sqlError(h.db);
    }
    sql_ = sql;
    return {};
  }
  sqlite3_stmt* get() const { return st_; }
  // The use ran to its end: the statement may serve the next one.
  void Done() { reusable_ = true; }

 private:
  Handle* h_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::string sql_;
  bool reusable_ = false;
};

std::string conditionText(const std::vector<Param>& c) {
  std::string out = "[";
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i) out += ' ';
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            out += v;
          } else {
            out += std::to_string(v);
          }
        },
        c[i]);
  }
  return out + "]";
}

template <class I>
Error toInt(sqlite3_stmt* st, int col, I& out) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER: {
      const auto v = sqlite3_column_int64(st, col);
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
        return Error::Make("converting column " + std::to_string(col) + ": value out of range");
      }
      out = static_cast<I>(v);
      return {};
    }
    case SQLITE_NULL:
      return Error::Make("converting NULL to int is unsupported");
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      const std::string_view text(p ? p : "",
                                  static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
      I v{};
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        return Error::Make("converting column " + std::to_string(col) + " \"" + std::string(text) +
                           "\" to int: invalid syntax");
      }
      out = v;
      return {};
    }
  }
}

}  // namespace

int Row::Columns() const { return sqlite3_column_count(st_); }

Error Row::Read(int col, const Dest& dest) const {
  if (const auto* s = std::get_if<std::string*>(&dest)) {
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) {
      return Error::Make("converting NULL to string is unsupported");
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    (*s)->assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
    return {};
  }
  if (const auto* l = std::get_if<std::int64_t*>(&dest)) return toInt(st_, col, **l);
  if (const auto* i = std::get_if<int*>(&dest)) return toInt(st_, col, **i);
  auto* d = std::get<double*>(dest);
  if (sqlite3_column_type(st_, col) == SQLITE_NULL)
    return Error::Make("converting NULL to float64 is unsupported");
  *d = sqlite3_column_double(st_, col);
  return {};
}

Error Row::ReadAll(const std::vector<Dest>& dests) const {
  if (static_cast<int>(dests.size()) != Columns()) {
    return Error::Make("expected " + std::to_string(Columns()) +
                       " destination arguments in Scan, not " + std::to_string(dests.size()));
  }
  for (std::size_t i = 0; i < dests.size(); ++i) {
    if (auto e = Read(static_cast<int>(i), dests[i]))
      return e.WithContext("Scan error on column index " + std::to_string(i));
  }
  return {};
}

// Opens the file under the lock. A file that cannot be opened yet (missing
// directory) is retried at the next statement, so the worker keeps running
// without persistent state until it can; any other failure is a panic.
bool openLocked(Handle& h, bool panicOnFailure) {
  if (h.db) return true;
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(h.path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = Error::Make(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    if (panicOnFailure && (rc & 0xFF) != SQLITE_CANTOPEN)
      log::Panic("db loading failed, err is ", e);
    h.openError = e;
    return false;
  }
  h.db = db;
  sqlite3_busy_timeout(db, 5000);
  // Survives power loss.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  return true;
}

void InitAt(const std::string& path) {
  auto& h = handle();
  {
    std::lock_guard lk(h.mu);
    closeLocked(h);
    h.path = path;
    openLocked(h, true);
  }
  bool flowCreated = false;
  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    const std::string probe = std::string("select 1 from ") + kTables[i];
    std::lock_guard lk(h.mu);
    if (!openLocked(h, false)) continue;
    sqlite3_stmt* st = nullptr;
    const bool exists = sqlite3_prepare_v2(h.db, probe.c_str(), -1, &st, nullptr) == SQLITE_OK;
    sqlite3_finalize(st);
    if (!exists) {
      sqlite3_exec(h.db, kCreate[i], nullptr, nullptr, nullptr);
      if (i == 2) flowCreated = true;
    }
  }
  if (flowCreated) {
    (void)Operation("insert into flow (checksum) values (?)", {std::string(kFlowSeed)});
  }
  // The history only grows, and every task updates its row by id twice:
  // without an index each update reads the whole table. The table itself is
  // unchanged, so an older agent reads the file as before; a failure here
  // costs only speed.
  {
    std::lock_guard lk(h.mu);
    if (openLocked(h, false)) {
      sqlite3_exec(h.db, "create index if not exists task_record_id on task_record (id)", nullptr,
                   nullptr, nullptr);
    }
  }
}

void Init() { InitAt(config::RequireString("db.file")); }

Error Operation(std::string_view sql, const std::vector<Param>& data, std::int64_t* changes) {
  auto& h = handle();
  for (int attempt = 0;; ++attempt) {
    Error err;
    {
      std::lock_guard lk(h.mu);
      Stmt st;
      if (!openLocked(h, false)) {
        err = h.openError;
      } else if (!(err = st.Prepare(h, sql))) {
        err = bindAll(h.db, st.get(), data);
        if (!err) {
          int rc;
          while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
          }
          if (rc == SQLITE_DONE) {
            if (changes) *changes = sqlite3_changes64(h.db);
            st.Done();
            return {};
          }
          err = sqlError(h.db);
        }
      }
    }
    log::Error("Operation task failed, err is ", err);
    if (attempt > 3) {
      log::Error("Operation task failed, err is ", err, " [" + std::string(sql) + "]");
      return err;
    }
    platform::Sleep(5s);
  }
}

Error QueryRows(std::string_view sql, const std::vector<Param>& condition,
                const std::function<void(const Row&)>& fn) {
  auto& h = handle();
  std::lock_guard lk(h.mu);
  Stmt st;
  Error err;
  if (!openLocked(h, false)) {
    err = h.openError;
  } else {
    err = st.Prepare(h, sql);
  }
  if (!err) err = bindAll(h.db, st.get(), condition);
  if (err) {
    log::Error("sql", std::string(sql), ", query err", err);
    return err;
  }
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) fn(Row(st.get()));
  if (rc != SQLITE_DONE) {
    err = sqlError(h.db);
    log::Error("sql", std::string(sql), ", query err", err);
    return err;
  }
  st.Done();
  return {};
}

Error QueryOne(std::string_view sql, const std::vector<Dest>& recv,
               const std::vector<Param>& condition) {
  Error readErr;
  auto err = QueryRows(sql, condition, [&](const Row& row) {
    if (readErr) return;
    readErr = row.ReadAll(recv);
  });
  if (err) return err;
  if (readErr) {
    log::Error("get value from rows failed, rows is ", std::string(sql), ", err is ", readErr,
               conditionText(condition));
  }
  return readErr;
}

namespace testing {
void Close() {
  auto& h = handle();
  std::lock_guard lk(h.mu);
  closeLocked(h);
}
}  // namespace testing

}  // namespace agent::db
