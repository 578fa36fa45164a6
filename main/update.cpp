// Self-update: the worker hands over an update task; the daemon stops the
// worker, fetches the package, swaps the executable and the configuration,
// and leaves the outcome for the next worker.
//
// At every instant a complete "agent.x86" and complete configuration files
// exist: the old executable is kept under its version name by a hard link and
// the new one is renamed over it; each new configuration file is written
// beside its target first and renamed over it, the replaced file kept beside
// it until the outcome is known. A journal records how far the update went, so
// a daemon that dies in the middle rolls back at its next start and still
// reports the outcome.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "log/log.hpp"
#include "main/daemon.hpp"
#include "main/entry.hpp"
#include "platform/clock.hpp"
#include "platform/downloader.hpp"
#include "platform/files.hpp"
#include "publish/download.hpp"
#include "publish/task_message.hpp"

namespace agent::main {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Journal states: the first line of the journal, the update record after it.
constexpr std::string_view kPending = "pending";    // nothing moved yet
constexpr std::string_view kSwapping = "swapping";  // kept copy and config markers may exist
constexpr std::string_view kRollback = "rollback";  // outcome; put the old files back
constexpr std::string_view kCommit = "commit";      // outcome; drop the old files
constexpr std::string_view kDone = "done";          // outcome; nothing left to do

// Files beside a configuration file X while an update is open: ".~X.new" the
// new content before its rename, ".~X.old" the replaced file, ".~X.none" X
// did not exist before.
constexpr std::string_view kMark = ".~";
constexpr std::array<std::string_view, 3> kMarkKinds = {".new", ".old", ".none"};

// The members of the update task the next worker reports; nothing else of the
// task is kept.
constexpr std::array<const char*, 10> kRecordMembers = {
    "taskId",    "tag",    "signal",    "version",        "BusinessId",
    "versionId", "fanout", "imageAddr", "dockerParamStr", "imageSum"};

std::string journalPath() { return WorkDir + std::string(kUpdateJournal); }
std::string srcFile() { return WorkDir + "agent.x86"; }
std::string backupDir() { return WorkDir + "backup"; }
std::string configDir() { return WorkDir + "config"; }
std::string keptFile(const std::string& version) { return srcFile() + "." + version; }

// Only the daemon reads the journal: it may name a task of the central service.
platform::Error writeJournal(std::string_view state, const platform::Json& rec) {
  std::string text(state);
  text += '\n';
  text += platform::ToJson(rec);
  auto err = WriteFileAtomic(journalPath(), text, 0600);
  if (err) log::Error(err.Text());
  return err;
}

void step(std::string_view name) {
  if (UpdateStepHook) UpdateStepHook(name);
}

void syncDir(const std::string& dir) {
  platform::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

std::string parentOf(const std::string& path) { return fs::path(path).parent_path().string(); }

platform::Error renameSynced(const std::string& from, const std::string& to) {
  if (auto err = platform::RenameFile(from, to)) return err;
  syncDir(parentOf(to));
  return {};
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A second name for the file at from (a hard link, or a whole copy where
// links are refused), made under a temporary name and renamed to target.
platform::Error keepAs(const std::string& from, const std::string& target, mode_t mode) {
  const std::string tmp = parentOf(target) + "/.~keep.tmp";
  (void)::unlink(tmp.c_str());
  if (::link(from.c_str(), tmp.c_str()) != 0) {
    auto data = platform::ReadFile(from);
    if (!data) return data.Err();
    if (auto err = WriteFileAtomic(tmp, *data, mode)) return err;
  }
  return renameSynced(tmp, target);
}

// Puts a kept file back over path. Before the swap it is a second link to the
// file itself, which rename would leave in place.
void putBack(const std::string& kept, const std::string& path) {
  if (!platform::FileExists(kept)) return;
  if (sameFile(kept, path)) {
    (void)platform::RemoveFile(kept);
    return;
  }
  if (auto err = renameSynced(kept, path)) log::Error(err.Text());
}

// ---- configuration ----

std::string markOf(const std::string& target, std::string_view kind) {
  const fs::path p(target);
  return (p.parent_path() / (std::string(kMark) + p.filename().string() + std::string(kind)))
      .string();
}

// Every configuration file an open update touched, from the markers beside it.
std::set<std::string> markedTargets() {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(configDir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kMark) || it->is_directory(ec)) continue;
    for (auto kind : kMarkKinds) {
      if (name.size() > kMark.size() + kind.size() && name.ends_with(kind)) {
        const std::string base =
            name.substr(kMark.size(), name.size() - kMark.size() - kind.size());
        out.insert((it->path().parent_path() / base).string());
        break;
      }
    }
  }
  return out;
}

// The old configuration back: replaced files return, added files go.
void rollbackConfig() {
  for (const auto& target : markedTargets()) {
    (void)::unlink(markOf(target, ".new").c_str());
    const std::string old = markOf(target, ".old");
    const std::string none = markOf(target, ".none");
    if (platform::FileExists(old)) {
      putBack(old, target);
    } else if (platform::FileExists(none)) {
      (void)::unlink(target.c_str());
      syncDir(parentOf(target));
    }
    (void)::unlink(none.c_str());
  }
}

// The new configuration stays: the old files go.
void commitConfig() {
  for (const auto& target : markedTargets()) {
    for (auto kind : kMarkKinds) (void)::unlink(markOf(target, kind).c_str());
  }
}

// Writes each file of backup/config beside its target under config/, whole
// and synced, and keeps each file it will replace. Nothing is replaced yet.
platform::Error stageConfig() {
  const fs::path from = backupDir() + "/config";
  std::error_code ec;
  const auto st = fs::symlink_status(from, ec);
  if (ec || st.type() == fs::file_type::not_found) return {};
  if (st.type() != fs::file_type::directory) {
    return platform::Error::Make(from.string() + ": not a directory");
  }
  for (fs::recursive_directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string rel = fs::relative(it->path(), from, ec).string();
    if (ec) break;
    const std::string target = configDir() + "/" + rel;
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::directory) {
      if (::mkdir(target.c_str(), 0777) != 0 && !(errno == EEXIST && platform::IsDir(target))) {
        return platform::Error::FromErrno(errno, "mkdir " + target);
      }
      continue;
    }
    if (type != fs::file_type::regular) {
      return platform::Error::Make(it->path().string() + ": not a regular file");
    }
    struct stat src {};
    if (::stat(it->path().c_str(), &src) != 0) {
      return platform::Error::FromErrno(errno, "stat " + it->path().string());
    }
    auto data = platform::ReadFile(it->path().string());
    if (!data) return data.Err();
    if (auto err = WriteFileAtomic(markOf(target, ".new"), *data, src.st_mode & 07777)) return err;
    struct stat old {};
    if (::lstat(target.c_str(), &old) != 0) {
      if (errno != ENOENT) return platform::Error::FromErrno(errno, "stat " + target);
      if (auto err = WriteFileAtomic(markOf(target, ".none"), "", 0600)) return err;
    } else if (!S_ISREG(old.st_mode)) {
      return platform::Error::Make(target + ": not a regular file");
    } else if (auto err = keepAs(target, markOf(target, ".old"), old.st_mode & 07777)) {
      return err;
    }
  }
  if (ec) return platform::Error::Make(from.string() + ": " + ec.message());
  return {};
}

// Renames every staged file over its target.
platform::Error swapConfig() {
  for (const auto& target : markedTargets()) {
    const std::string staged = markOf(target, ".new");
    if (!platform::FileExists(staged)) continue;
    if (auto err = renameSynced(staged, target)) return err;
  }
  return {};
}

// An empty "backup/": nothing an earlier update left can enter this one.
platform::Error freshBackupDir() {
  std::error_code ec;
  fs::remove_all(backupDir(), ec);
  if (ec) return platform::Error::Make("remove " + backupDir() + ": " + ec.message());
  return platform::MakeDir(backupDir(), 0666);
}

// ---- the update ----

std::string textMember(const platform::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) log::Panic(" updateAgent failed ", std::string(key));
  return it->get<std::string>();
}

// Steps from pausing the loop to the new configuration; every failure aborts
// through Panic. moved: the kept copy or configuration markers may exist.
void performUpdate(const std::string& msg, const platform::Json& rec, bool& moved) {
  {
    // Under the lock the recorded worker is alive (not yet reaped), so the
    // signal cannot reach a process that took over its id.
    std::lock_guard lk(DaemonMutex);
    Daemon.IsRunning = 0;
    if (Daemon.PID != 0) {
      log::Info("kill ", std::to_string(Daemon.PID));
      (void)::kill(Daemon.PID, SIGTERM);
    }
  }
  step("kill");
  auto parsed = platform::ParseJson(msg);
  if (!parsed) log::Panic(" updateAgent failed ", parsed.Err());
  if (!parsed->is_object()) log::Panic(" updateAgent failed ", std::string("not an object"));
  const std::string url = textMember(*parsed, "imageUrl");
  const std::string sum = textMember(*parsed, "imageSum");
  const std::string version = textMember(*parsed, "version");
  if (!SafeVersion(version)) log::Panic(" updateAgent failed ", std::string("version"), version);
  if (auto err = freshBackupDir()) log::Panic("fail to download script :", err);
  if (auto err =
          platform::DefaultDownloader().Get(publish::DownloadAddress(url, sum), backupDir())) {
    log::Panic("fail to download script :", err);
  }
  step("download");
  if (auto err = platform::ChmodRegularFile(backupDir() + "/agent.x86", 0775)) {
    log::Panic("add exec permission to ", srcFile(), " failed, err is ", err);
  }
  // A stale copy under the kept name must never be taken for the old executable.
  (void)::unlink(keptFile(version).c_str());
  moved = true;
  if (auto err = writeJournal(kSwapping, rec)) log::Panic("fail to backup", err.Text());
  if (auto err = stageConfig()) log::Panic("fail to cp", err.Text());
  step("stage");
  if (auto err = keepAs(srcFile(), keptFile(version), 0755)) {
    log::Panic("fail to backup", err.Text());
  }
  step("keep");
  if (auto err = renameSynced(backupDir() + "/agent.x86", srcFile())) {
    log::Panic("fail to backup", err.Text());
  }
  step("swap");
  if (auto err = swapConfig()) log::Panic("fail to cp", err.Text());
  step("config");
}

// The update record of a message: the members the next worker reports, the
// account data of the parameter hidden. An empty record when msg is no object.
platform::Json recordOf(const std::string& msg, bool logFailure) {
  auto parsed = platform::ParseJson(msg);
  platform::Json rec = platform::Json::object();
  if (!parsed || !parsed->is_object()) {
    if (logFailure) {
      log::Error(" endingUpdateAgent failed ",
                 parsed ? platform::Error::Make("json: cannot unmarshal into map") : parsed.Err());
    }
    return rec;
  }
  platform::NumbersToDouble(*parsed);
  for (const char* key : kRecordMembers) {
    auto it = parsed->find(key);
    if (it == parsed->end()) continue;
    if (it->is_string() && std::string_view(key) == "dockerParamStr") {
      rec[key] = publish::MaskPPPoeInfo(it->get<std::string>());
    } else {
      rec[key] = *it;
    }
  }
  if (auto it = parsed->find("Agent"); it != parsed->end()) rec["Agent"] = *it;
  return rec;
}

// The version of a record when it names a file that may be touched. Empty
// text is a version like any other.
std::optional<std::string> versionOf(const platform::Json& rec) {
  auto it = rec.find("version");
  if (it == rec.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  if (!SafeVersion(v)) return std::nullopt;
  return v;
}

void rollBack(const std::optional<std::string>& version) {
  rollbackConfig();
  if (version) putBack(keptFile(*version), srcFile());
}

void commit(const std::optional<std::string>& version) {
  if (version) (void)platform::RemoveFile(keptFile(*version));
  commitConfig();
}

void setOutcome(platform::Json rec) {
  std::lock_guard lk(DaemonMutex);
  if (Daemon.UpdateStatusRet) log::Error("self-update outcome never asked for, replaced");
  Daemon.UpdateStatusRet = std::move(rec);
  ++Daemon.OutcomeSerial;
  Daemon.RestartCount = 0;
  Daemon.IsRunning = 1;
}

}  // namespace

bool SafeVersion(const std::string& version) {
  // "bak" would make the kept copy the daemon's backup and then delete it.
  return version.find('/') == std::string::npos && version.find("..") == std::string::npos &&
         version.find('\0') == std::string::npos && version != "bak";
}

void updateAgent(const std::string& msg) {
  log::Info("agentDaemon:recv updateAgent");
  // Journaled first: a daemon cut off from here on still reports an outcome.
  (void)writeJournal(kPending, recordOf(msg, false));
  platform::Sleep(3s);
  step("wait");
  bool aborted = true;
  bool moved = false;
  try {
    performUpdate(msg, recordOf(msg, false), moved);
    aborted = false;
  } catch (...) {
    // A panic record was written where it happened; anything else counts too.
  }
  endingUpdateAgent(msg, aborted, moved);
}

void endingUpdateAgent(const std::string& msg, bool aborted, bool moved) {
  platform::Json rec = recordOf(msg, true);
  const auto version = versionOf(rec);
  // Without a usable version nothing was moved.
  if (!aborted && version) {
    rec["Agent"] = "1";
    // An outcome that cannot be journaled is not kept: a daemon cut off now
    // would roll back and report "2".
    if (!writeJournal(kCommit, rec)) {
      commit(version);
    } else {
      aborted = true;
    }
  }
  if (aborted || !version) {
    rec["Agent"] = "2";
    if (moved) {
      (void)writeJournal(kRollback, rec);
      rollBack(version);
    } else {
      (void)writeJournal(kDone, rec);
    }
  }
  if (auto err = freshBackupDir()) log::Error(err.Text());
  setOutcome(std::move(rec));
}

void RecoverUpdate() {
  auto text = platform::ReadFile(journalPath());
  if (!text) return;
  const auto nl = text->find('\n');
  const std::string state = text->substr(0, nl);
  const std::string payload = nl == std::string::npos ? std::string() : text->substr(nl + 1);
  platform::Json rec = recordOf(payload, false);
  const auto version = versionOf(rec);
  if (state == kPending || state == kSwapping) {
    log::Error("self-update cut off, rolling back", state);
    rec["Agent"] = "2";
    if (state == kSwapping) rollBack(version);
  } else if (state == kRollback) {
    rollBack(version);
  } else if (state == kCommit) {
    commit(version);
  } else if (state != kDone) {
    log::Error("unknown self-update journal, dropped", state);
    (void)platform::RemoveFile(journalPath());
    return;
  }
  if (!rec.contains("Agent")) rec["Agent"] = "2";
  if (auto err = freshBackupDir()) log::Error(err.Text());
  (void)writeJournal(kDone, rec);
  setOutcome(std::move(rec));
}

}  // namespace agent::main
