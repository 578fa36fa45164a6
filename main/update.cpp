// Self-update: the worker hands over an update task; the daemon stops the
// worker, fetches the package, swaps the executable and the configuration,
// and leaves the outcome for the next worker.
//
// At every instant a complete "agent.x86" exists: the old executable is kept
// under its version name by a hard link, and the new one is renamed over it.
// A journal file records how far the update went, so a daemon that dies in
// the middle rolls back at its next start and still reports the outcome.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "log/log.hpp"
#include "main/daemon.hpp"
#include "main/entry.hpp"
#include "platform/clock.hpp"
#include "platform/downloader.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "publish/download.hpp"

namespace agent::main {
namespace {

using namespace std::chrono_literals;

// Journal states: the first line of the journal, the payload after it.
constexpr std::string_view kPending = "pending";    // msg; nothing moved yet
constexpr std::string_view kSwapping = "swapping";  // msg; the kept copy may exist
constexpr std::string_view kRollback = "rollback";  // outcome; put the kept copy back
constexpr std::string_view kCommit = "commit";      // outcome; remove the kept copy
constexpr std::string_view kDone = "done";          // outcome; nothing left to do

std::string journalPath() { return WorkDir + std::string(kUpdateJournal); }
std::string srcFile() { return WorkDir + "agent.x86"; }
std::string keptFile(const std::string& version) { return srcFile() + "." + version; }

void writeJournal(std::string_view state, const std::string& payload) {
  std::string text(state);
  text += '\n';
  text += payload;
  if (auto err = WriteFileAtomic(journalPath(), text, 0666)) log::Error(err.Text());
}

void step(std::string_view name) {
  if (UpdateStepHook) UpdateStepHook(name);
}

void syncDir(const std::string& dir) {
  platform::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

platform::Error renameSynced(const std::string& from, const std::string& to) {
  if (auto err = platform::RenameFile(from, to)) return err;
  syncDir(WorkDir);
  return {};
}

// Keeps the running executable under target without ever removing it.
platform::Error keepOld(const std::string& target) {
  const std::string tmp = WorkDir + ".~agent.x86.keep";
  (void)::unlink(tmp.c_str());
  if (::link(srcFile().c_str(), tmp.c_str()) != 0) {
    // A file system without hard links gets a copy.
    auto data = platform::ReadFile(srcFile());
    if (!data) return data.Err();
    if (auto err = WriteFileAtomic(tmp, *data, 0755)) return err;
  }
  return renameSynced(tmp, target);
}

// Puts the kept executable back. Before the swap it is a second link to the
// executable itself, which rename would leave in place.
void restoreKept(const std::string& version) {
  const std::string kept = keptFile(version);
  struct stat a {
  }, b{};
  if (::stat(kept.c_str(), &a) != 0) return;
  if (::stat(srcFile().c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    (void)platform::RemoveFile(kept);
    return;
  }
  (void)renameSynced(kept, srcFile());
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

platform::Error runShell(const std::string& shell, const std::string& command) {
  platform::SpawnOptions opts;
  opts.out = platform::Stream::Null;
  opts.err = platform::Stream::Null;
  auto r = platform::Run({shell, "-c", command}, opts);
  if (!r) return r.Err();
  if (r->status != 0) {
    return platform::Error::Make("exit status " + std::to_string(platform::ExitCodeOf(r->status)));
  }
  return {};
}

// The new configuration files into config/, then backup/config removed. Only
// the agent's own directories enter these command lines.
platform::Error copyConfig() {
  const std::string from = WorkDir + "backup/config";
  const std::string to = WorkDir + "config/";
  const std::string std_ =
      "cp -rf " + quoted(from) + "/* " + quoted(to) + "; rm -rf " + quoted(from);
  if (!runShell("/bin/bash", std_)) return {};
  const std::string sys = "/system/bin/cp -rf " + quoted(from) + "/* " + quoted(to) +
                          "; /system/bin/rm -rf " + quoted(from);
  return runShell("/bin/sh", sys);
}

std::string textMember(const platform::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) log::Panic(" updateAgent failed ", std::string(key));
  return it->get<std::string>();
}

// Steps 4 to 11; every failure aborts through Panic.
void performUpdate(const std::string& msg, bool& kept) {
  int pid = 0;
  {
    std::lock_guard lk(DaemonMutex);
    Daemon.IsRunning = 0;
    pid = Daemon.PID;
  }
  if (pid != 0) {
    log::Info("kill ", std::to_string(pid));
    (void)::kill(pid, SIGTERM);
  }
  step("kill");
  auto parsed = platform::ParseJson(msg);
  if (!parsed) log::Panic(" updateAgent failed ", parsed.Err());
  if (!parsed->is_object()) log::Panic(" updateAgent failed ", std::string("not an object"));
  const std::string url = textMember(*parsed, "imageUrl");
  const std::string sum = textMember(*parsed, "imageSum");
  const std::string version = textMember(*parsed, "version");
  if (!SafeVersion(version)) log::Panic(" updateAgent failed ", std::string("version"), version);
  if (auto err = platform::DefaultDownloader().Get(publish::DownloadAddress(url, sum),
                                                   WorkDir + "backup")) {
    log::Panic("fail to download script :", err);
  }
  step("download");
  if (auto err = platform::Chmod(WorkDir + "backup/agent.x86", 0775)) {
    log::Panic("add exec permission to ", srcFile(), " failed, err is ", err);
  }
  writeJournal(kSwapping, msg);
  kept = true;
  if (auto err = keepOld(keptFile(version))) log::Panic("fail to backup", err.Text());
  step("keep");
  if (auto err = renameSynced(WorkDir + "backup/agent.x86", srcFile())) {
    log::Panic("fail to backup", err.Text());
  }
  step("swap");
  if (auto err = copyConfig()) log::Panic("fail to cp", err.Text());
  step("config");
}

// The update message as a record, or an empty one.
platform::Json recordOf(const std::string& msg, bool logFailure) {
  auto parsed = platform::ParseJson(msg);
  if (!parsed || !parsed->is_object()) {
    if (logFailure) {
      log::Error(" endingUpdateAgent failed ",
                 parsed ? platform::Error::Make("json: cannot unmarshal into map") : parsed.Err());
    }
    return platform::Json::object();
  }
  platform::Json rec = std::move(*parsed);
  platform::NumbersToDouble(rec);
  return rec;
}

// The version of a record when it names a file that may be touched.
std::string versionOf(const platform::Json& rec) {
  auto it = rec.find("version");
  if (it == rec.end() || !it->is_string()) return {};
  std::string v = it->get<std::string>();
  return SafeVersion(v) ? v : std::string();
}

void setOutcome(platform::Json rec) {
  std::lock_guard lk(DaemonMutex);
  Daemon.UpdateStatusRet = std::move(rec);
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
  writeJournal(kPending, msg);
  platform::Sleep(3s);
  step("wait");
  bool aborted = true;
  bool kept = false;
  try {
    performUpdate(msg, kept);
    aborted = false;
  } catch (...) {
    // A panic record was written where it happened; anything else counts too.
  }
  endingUpdateAgent(msg, aborted, kept);
}

void endingUpdateAgent(const std::string& msg, bool aborted, bool keptOld) {
  platform::Json rec = recordOf(msg, true);
  auto it = rec.find("version");
  const bool hasVersion = it != rec.end() && it->is_string();
  const std::string version = versionOf(rec);
  if (!hasVersion || version.empty()) {
    rec["Agent"] = "2";
    writeJournal(kDone, platform::ToJson(rec));
  } else if (aborted) {
    rec["Agent"] = "2";
    if (keptOld) {
      writeJournal(kRollback, platform::ToJson(rec));
      restoreKept(version);
    } else {
      writeJournal(kDone, platform::ToJson(rec));
    }
  } else {
    rec["Agent"] = "1";
    writeJournal(kCommit, platform::ToJson(rec));
    (void)platform::RemoveFile(keptFile(version));
  }
  setOutcome(std::move(rec));
}

void RecoverUpdate() {
  auto text = platform::ReadFile(journalPath());
  if (!text) return;
  const auto nl = text->find('\n');
  const std::string state = text->substr(0, nl);
  const std::string payload = nl == std::string::npos ? std::string() : text->substr(nl + 1);
  platform::Json rec = recordOf(payload, false);
  const std::string version = versionOf(rec);
  if (state == kPending || state == kSwapping) {
    log::Error("self-update cut off, rolling back", state);
    rec["Agent"] = "2";
    if (state == kSwapping && !version.empty()) restoreKept(version);
  } else if (state == kRollback) {
    if (!version.empty()) restoreKept(version);
  } else if (state == kCommit) {
    if (!version.empty()) (void)platform::RemoveFile(keptFile(version));
  } else if (state != kDone) {
    log::Error("unknown self-update journal, dropped", state);
    (void)platform::RemoveFile(journalPath());
    return;
  }
  if (!rec.contains("Agent")) rec["Agent"] = "2";
  writeJournal(kDone, platform::ToJson(rec));
  setOutcome(std::move(rec));
}

}  // namespace agent::main
