// The worker's state database: one SQLite file, tables task_record, tag and flow.
// Every statement commits by itself; Operation retries a failed statement.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace agent::db {

using platform::Error;

// A value bound to a "?" placeholder, in order.
using Param = std::variant<std::string, std::int64_t, int>;
// A destination for one selected column.
using Dest = std::variant<std::string*, std::int64_t*, int*, double*>;

// The seed checksum of a new flow table: seven letters, never an MD5 digest.
inline constexpr std::string_view kFlowSeed = "initial";

// Opens "db.file" (panic on failure) and creates the missing tables.
void Init();
// Opens the database at path; used by Init and by tests.
void InitAt(const std::string& path);

// One data-changing statement: at most five attempts with 5 s between them.
// With changes given, it receives the number of rows the statement changed.
Error Operation(std::string_view sql, const std::vector<Param>& data = {},
                std::int64_t* changes = nullptr);

// Reads every row into recv; recv holds the last row afterwards, or is left
// untouched when there is none.
Error QueryOne(std::string_view sql, const std::vector<Dest>& recv,
               const std::vector<Param>& condition = {});

// One row of a result, read column by column. A NULL or a value that does not
// convert is an error.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int Columns() const;
  Error Read(int col, const Dest& dest) const;
  Error ReadAll(const std::vector<Dest>& dests) const;

 private:
  sqlite3_stmt* st_;
};

// Calls fn for each row (under the database lock: fn must not use the
// database itself). An error from fn is logged by the caller's choice: fn
// returning an error only skips that row.
Error QueryRows(std::string_view sql, const std::vector<Param>& condition,
                const std::function<void(const Row&)>& fn);

namespace testing {
// Closes the handle so a test can open another file.
void Close();
}  // namespace testing

}  // namespace agent::db
