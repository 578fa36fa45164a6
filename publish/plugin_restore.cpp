#include "publish/plugin_restore.hpp"

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "log/log.hpp"
#include "platform/text.hpp"
#include "publish/download.hpp"
#include "publish/state.hpp"
#include "publish/supervise.hpp"

namespace agent::publish {

namespace {

struct PluginRow {
  std::string id, name, param, checksum, url, sum, binSum;
};

enum class Decision { Start, Fetch, NotFound };

Decision decide(const PluginRow& row) {
  struct stat st {};
  if (::stat(row.name.c_str(), &st) != 0) return Decision::Fetch;
  if (st.st_size == 0) {
    if (!row.url.empty() && !row.sum.empty() && !row.binSum.empty()) return Decision::Fetch;
    return Decision::NotFound;
  }
  auto sum = Md5SumFile(row.name);
  if (!sum) return Decision::Fetch;
  if (!row.binSum.empty() && !platform::EqualFold(row.binSum, *sum)) return Decision::Fetch;
  return Decision::Start;
}

}  // namespace

void CheckSql2RestartAllPlugin(msgq::Connection& conn) {
  log::Info("CheckSql2RestartAllPlugin");
  // Newest row first: a plugin recorded twice (rows of two serial numbers,
  // or a second row for the same one) is started once, as its latest row says.
  const std::string query =
      "select id,name,param,checksum, ifnull(reserve_str_1, ''), ifnull(reserve_str_2, ''), "
      "ifnull(reserve_str_3, '') from tag where type = 'plugin' and status = 1 and id <> 'agent'";
  const std::string order = " order by create_time desc, rowid desc";
  auto read = [](std::vector<PluginRow>& rows) {
    return [&rows](const db::Row& r) {
      PluginRow row;
      if (auto e = r.ReadAll(
              {&row.id, &row.name, &row.param, &row.checksum, &row.url, &row.sum, &row.binSum})) {
        log::Error("fail to start plugin from sql ", e);
        return;
      }
      rows.push_back(std::move(row));
    };
  };
  // Rows are read first and handled afterwards: the handling downloads and
  // starts processes, which must not happen under the database lock.
  std::vector<PluginRow> rows;
  if (auto err = db::QueryRows(query + order, {}, read(rows))) {
    log::Error("fail to querySql ", err);
    return;
  }
  std::set<std::string> seen;
  for (const PluginRow& listed : rows) {
    if (!seen.insert(listed.id).second) {
      log::Info("older row of the plugin not restored ", listed.id, listed.name);
      continue;
    }
    // A task for this plugin runs to its end first, or waits for this one.
    // What it decided while the rows above were handled is read afresh: a
    // stop leaves no row to run, a start leaves a running entry.
    auto plugin = LockPlugin(listed.id);
    std::vector<PluginRow> now;
    (void)db::QueryRows(query + " and id = ?" + order + " limit 1", {listed.id}, read(now));
    bool running = false;
    {
      std::lock_guard lk(Mutex);
      running = PluginCmdMap.count(listed.id) != 0;
    }
    if (now.empty() || running) {
      log::Info("plugin changed by a task meanwhile, not restored ", listed.id);
      continue;
    }
    const PluginRow& row = now.front();
    switch (decide(row)) {
      case Decision::NotFound:
        publishPluginFailure(conn, row.id, 6, row.id + " 启动失败 file not found");
        continue;
      case Decision::Fetch:
        if (!RestoreDownload(row.id, row.url, row.sum, PluginDir, row.name)) continue;
        break;
      case Decision::Start:
        break;
    }
    auto p = startPluginProcess(row.name, row.param);
    if (!p) {
      log::Error("run plugin failed, plugin is ", row.name, ", err is ", p.Err());
      continue;
    }
    log::Info("success start from sql ", row.id, row.name, row.param);
    superviseStarted(row.id, std::move(*p), row.name, row.param);
  }
}

}  // namespace agent::publish
