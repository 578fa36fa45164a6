#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "log/log.hpp"
#include "platform/clock.hpp"
#include "tests/support/harness.hpp"

namespace agent::db {
namespace {

using testsupport::TempDir;

class Db : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Init(dir_ / "agent.log", "debug");
    platform::testing::SetClockSpeed(1000);
    platform::testing::ResetSleptTotal();
  }
  void TearDown() override {
    testing::Close();
    platform::testing::SetClockSpeed(1);
    log::testing::Reset();
  }
  std::string count(const std::string& sql) {
    std::string n;
    EXPECT_FALSE(QueryOne(sql, {&n}));
    return n;
  }
  TempDir dir_;
};

TEST_F(Db, FirstStartCreatesTablesAndSeedOnce) {
  InitAt(dir_ / "agent.db");
  EXPECT_EQ(count("select count(*) from flow"), "1");
  std::string seed;
  ASSERT_FALSE(QueryOne("select checksum from flow", {&seed}));
  EXPECT_EQ(seed, kFlowSeed);
  EXPECT_EQ(seed.size(), 7u);
  ASSERT_FALSE(
      Operation("insert into task_record(id, sn, signal, tag, version, need_report, create_time) "
                "values(?, ?, ?, ?, ?, ?, ?)",
                {std::string("t1"), std::string("sn"), std::string("publish"), std::string("b"),
                 std::string("1.0"), 1, std::int64_t{1700000000}}));
  testing::Close();
  InitAt(dir_ / "agent.db");
  EXPECT_EQ(count("select count(*) from flow"), "1");
  EXPECT_EQ(count("select count(*) from task_record where status = 0 and report_status = 0"), "1");
}

TEST_F(Db, ExistingEmptyFlowTableGetsNoSeed) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "agent.db").c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "create table flow (checksum varchar(64) not null)", nullptr, nullptr,
                 nullptr);
    sqlite3_close(raw);
  }
  InitAt(dir_ / "agent.db");
  EXPECT_EQ(count("select count(*) from flow"), "0");
  EXPECT_EQ(count("select count(*) from tag"), "0");  // the other tables were created
}

TEST_F(Db, AnExistingHistoryGainsTheIndexItsUpdatesUse) {
  const std::string file = dir_ / "agent.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  sqlite3_exec(raw,
               "create table task_record (id varchar(32) not null, sn varchar(64) not null, signal "
               "varchar(8) not null, tag varchar(32) not null, version varchar(512) not null, "
               "status int not null default 0, report_status int not null default 0, need_report "
               "int not null default 0, create_time INTEGER not null);"
               "insert into task_record values ('t1', 'sn', 'publish', 'b', '1.0', 0, 0, 1, 1)",
               nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  InitAt(file);
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  const auto plan = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string text;
    EXPECT_EQ(sqlite3_prepare_v2(raw, (std::string("explain query plan ") + sql).c_str(), -1, &st,
                                 nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW)
      text += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    sqlite3_finalize(st);
    return text;
  };
  for (const char* update :
       {"update task_record set status = ? where id = ? and version = ?",
        "update task_record set report_status = 1 where id = ? and version = ?"})
    EXPECT_NE(plan(update).find("USING INDEX task_record_id"), std::string::npos) << plan(update);
  sqlite3_close(raw);
  ASSERT_FALSE(Operation("update task_record set status = ? where id = ? and version = ?",
                         {1, std::string("t1"), std::string("1.0")}));
  EXPECT_EQ(count("select count(*) from task_record where status = 1"), "1");
}

TEST_F(Db, QueryOneKeepsLastRowOrLeavesDestinations) {
  InitAt(dir_ / "agent.db");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_FALSE(
        Operation("insert into tag(id, sn, version, checksum, create_time, businessId) values(?, "
                  "'s', ?, 'c', 0, ?)",
                  {std::string("b") + std::to_string(i), std::string("v") + std::to_string(i), i}));
  }
  std::string id = "untouched", version;
  int bid = -1;
  ASSERT_FALSE(
      QueryOne("select id, version, businessId from tag order by id", {&id, &version, &bid}));
  EXPECT_EQ(id, "b3");
  EXPECT_EQ(bid, 3);
  id = "untouched";
  ASSERT_FALSE(QueryOne("select id from tag where id = ?", {&id}, {std::string("none")}));
  EXPECT_EQ(id, "untouched");
  // name is NULL: reading it into text fails and logs the row failure.
  ASSERT_FALSE(Operation(
      "insert into tag(id, sn, version, checksum, create_time) values('agent', 's', '1', 'c', 0)"));
  std::string name;
  EXPECT_TRUE(QueryOne("select name from tag where id = ?", {&name}, {std::string("agent")}));
  EXPECT_EQ(name, "");
  EXPECT_NE(testsupport::ReadText(dir_ / "agent.log").find("get value from rows failed, rows is "),
            std::string::npos);
  EXPECT_TRUE(QueryOne("select nosuch from tag", {&name}));
  EXPECT_TRUE(QueryOne("select id, version from tag", {&name}));  // wrong number of destinations
}

TEST_F(Db, OperationTriesFiveTimesWithFourPauses) {
  InitAt(dir_ / "agent.db");
  const auto before = testsupport::ReadText(dir_ / "agent.log").size();
  EXPECT_TRUE(Operation("insert into nosuch values (1)"));
  EXPECT_EQ(platform::SleptTotal(), std::chrono::seconds(20));
  const auto log = testsupport::ReadText(dir_ / "agent.log").substr(before);
  std::size_t records = 0, pos = 0;
  while ((pos = log.find("Operation task failed, err is ", pos)) != std::string::npos)
    ++records, ++pos;
  EXPECT_EQ(records, 6u);
  EXPECT_NE(log.find(" [insert into nosuch values (1)]"), std::string::npos);
}

// Statements are compiled once per connection and kept: a later use must not
// see an earlier one's values, an interrupted read, another connection's schema
// change or a closed file.
TEST_F(Db, KeptStatementsStartAfresh) {
  InitAt(dir_ / "agent.db");
  const std::string insert =
      "insert into tag(id, sn, version, checksum, create_time) values(?, 's', '1', 'c', 0)";
  ASSERT_FALSE(Operation(insert, {std::string("b1")}));
  ASSERT_FALSE(Operation(insert, {std::string("b2")}));
  const std::string byId = "select count(*) from tag where id = ?";
  std::string n;
  ASSERT_FALSE(QueryOne(byId, {&n}, {std::string("b1")}));
  EXPECT_EQ(n, "1");
  ASSERT_FALSE(QueryOne(byId, {&n}));  // nothing bound this time: NULL matches no row
  EXPECT_EQ(n, "0");

  // A reader that stops after its first row leaves no read open behind it.
  const std::string ids = "select id from tag order by id";
  struct Stop {};
  EXPECT_THROW((void)QueryRows(ids, {}, [](const Row&) { throw Stop{}; }), Stop);
  std::vector<std::string> seen;
  ASSERT_FALSE(QueryRows(ids, {}, [&](const Row& r) {
    std::string id;
    EXPECT_FALSE(r.Read(0, &id));
    seen.push_back(id);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"b1", "b2"}));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "agent.db").c_str(), &other), SQLITE_OK);
  int logFrames = 0, done = 0;
  EXPECT_EQ(
      sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &done),
      SQLITE_OK)
      << sqlite3_errmsg(other);

  // The table goes and comes back with its columns in another order.
  ASSERT_EQ(sqlite3_exec(other, "drop table tag", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto before = testsupport::ReadText(dir_ / "agent.log").size();
  EXPECT_TRUE(QueryOne(byId, {&n}, {std::string("b1")}));
  EXPECT_NE(testsupport::ReadText(dir_ / "agent.log").substr(before).find("no such table: tag"),
            std::string::npos);
  ASSERT_EQ(sqlite3_exec(other,
                         "create table tag (create_time INTEGER, checksum varchar(64), version "
                         "varchar(512), sn varchar(64), id varchar(32), name varchar(32))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  ASSERT_FALSE(Operation(insert, {std::string("b3")}));
  ASSERT_FALSE(QueryOne("select id || version || sn from tag", {&n}));
  EXPECT_EQ(n, "b31s");

  // Closing closes the file for real (SQLite removes the log of its last
  // connection), and the statements go with it: the next file gets the rows.
  testing::Close();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "agent.db-wal"));
  InitAt(dir_ / "second.db");
  ASSERT_FALSE(Operation(insert, {std::string("b4")}));
  ASSERT_FALSE(QueryOne(byId, {&n}, {std::string("b4")}));
  EXPECT_EQ(n, "1");
  testing::Close();
  InitAt(dir_ / "agent.db");
  ASSERT_FALSE(QueryOne(byId, {&n}, {std::string("b4")}));
  EXPECT_EQ(n, "0");
}

TEST_F(Db, MissingDirectoryKeepsTheWorkerRunning) {
  InitAt(dir_ / "no/such/dir/agent.db");  // opened lazily by SQLite; statements fail
  EXPECT_TRUE(Operation("insert into flow values ('x')"));
}

}  // namespace
}  // namespace agent::db
