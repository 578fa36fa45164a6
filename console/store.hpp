// The console's memory: an SQLite database (WAL) written by the intake alone,
// and the inventory kept in memory as well, so that listing and filtering
// 100,000 boxes never waits on the disk.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "msgq/sent_task.hpp"
#include "msgq/tally.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace agent::console {

struct Box {
  std::string sn, vendor, organization, pipe, mode, deploy, version;
  std::string businesses = "[]", plugins = "[]";  // JSON lists from the version report
  std::int64_t firstSeen = 0;                     // 0: named by a task, never heard
  std::int64_t lastHeart = 0, lastReport = 0;
  std::int64_t LastSeen() const { return std::max(lastHeart, lastReport); }
};

// One report, decoded by the intake, ready to be stored.
struct Item {
  enum class Kind { Heart, Identity, Result, Event, Sent } kind = Kind::Event;
  std::string sn;
  std::int64_t at = 0;
  // Identity: the members present (empty ones leave the stored value alone).
  Box box;
  bool hasLists = false;  // a version report: businesses and plugins given
  // Result: the task and the report body as received; Event: its type and body.
  std::string taskId, type, body, routingKey;
  msgq::SentTask sent;
};

struct BoxQuery {
  std::int64_t limit = 100, offset = 0;
  std::string q;  // part of the serial
  std::optional<bool> online;
  std::string state;                         // online, offline, never
  std::map<std::string, std::string> equal;  // vendor, organization, pipe, mode, deploy, version
  std::string sort = "sn";
  bool desc = false;
};

struct Retention {
  std::int64_t eventsPerBox = 200;
  std::int64_t eventDays = 30;
  std::int64_t taskDays = 90;
};

class Store {
 public:
  static platform::Result<std::unique_ptr<Store>> Open(const std::string& dir, Retention r);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores a batch in one transaction; the memory follows only after the commit.
  platform::Error Apply(const std::vector<Item>& batch);
  // Drops events and tasks past the retention; returns the rows removed.
  platform::Result<std::int64_t> Prune(std::int64_t now);

  // JSON answers of the API. offlineAfter: seconds without a word before a box is offline.
  std::string BoxesJson(const BoxQuery& q, std::int64_t now, std::int64_t offlineAfter) const;
  std::optional<std::string> BoxJson(const std::string& sn, std::int64_t now,
                                     std::int64_t offlineAfter) const;
  std::string TasksJson(std::int64_t limit, std::int64_t offset) const;
  std::optional<std::string> TaskJson(const std::string& taskId) const;

  struct Counts {
    std::int64_t boxes = 0, online = 0, offline = 0, never = 0;
    std::map<std::string, std::int64_t> byVersion;
    std::int64_t tasks = 0, ok = 0, failed = 0, noAnswer = 0, notSent = 0;
  };
  Counts Count(std::int64_t now, std::int64_t offlineAfter) const;

 private:
  Store() = default;
  platform::Error exec(const char* sql);
  platform::Error applyOne(const Item& it, std::map<std::string, Box>& changed);
  platform::Error storeResult(const Item& it);
  platform::Error storeSent(const Item& it, std::map<std::string, Box>& changed);
  platform::Error writeSummary(const std::string& taskId, const msgq::Tally& t);
  platform::Result<msgq::Tally*> tallyOf(const std::string& taskId);
  platform::Result<std::unique_ptr<msgq::Tally>> loadTally(sqlite3* db,
                                                           const std::string& taskId) const;
  Box& touch(const std::string& sn, std::map<std::string, Box>& changed);

  sqlite3* db_ = nullptr;      // the intake's
  sqlite3* reader_ = nullptr;  // the API's, behind readMu_
  mutable std::mutex readMu_;
  Retention retention_;
  mutable std::shared_mutex boxMu_;
  std::map<std::string, Box> boxes_;
  // Tallies of the tasks answered lately, fed one result at a time.
  std::map<std::string, std::unique_ptr<msgq::Tally>> tallies_;
  std::set<std::string> eventsTouched_;  // boxes with new events since the last prune
};

// RFC 3339 UTC, empty for 0.
std::string Rfc3339(std::int64_t unixSeconds);

}  // namespace agent::console
