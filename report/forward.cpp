#include "report/forward.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "config/cipher.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "report/state.hpp"

namespace agent::report {
namespace {

using platform::Error;

constexpr const char* kFixbandKey = "agent.report.fixband";

// Besides the report socket loop, a queue of reports that waits for the broker
// may reach the store: one step at a time.
std::mutex storeMu;

testing::StorePointHook pointHook = nullptr;

// A boundary between two changes that reach the disk.
void point(const char* name) {
  if (pointHook != nullptr) pointHook(name);
}

std::string nextStoreFile() { return FlowStoreFile + ".new"; }

std::string forLog(const std::string& msg) {
  return msgq::PublishLogMasker != nullptr ? msgq::PublishLogMasker(msg) : msg;
}

// Renames and removals in the store's directory reach the disk.
void syncStoreDir() {
  const auto slash = FlowStoreFile.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : FlowStoreFile.substr(0, slash + 1);
  platform::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)::fsync(d.get());
}

// The store file's bytes; nothing when it is missing, an error when it is
// there but cannot be read.
platform::Result<std::optional<std::string>> readStore() {
  if (!checkFileIsExist(FlowStoreFile)) return std::optional<std::string>();
  if (auto err = platform::CheckRegularFile(FlowStoreFile)) return err;
  auto bytes = platform::ReadFile(FlowStoreFile);
  if (!bytes) return bytes.Err();
  return std::optional<std::string>(std::move(*bytes));
}

// The digest of what readStore gave: empty text for a missing, unreadable or
// empty file.
std::string digestOf(const platform::Result<std::optional<std::string>>& file) {
  if (!file || !*file || (*file)->empty()) return {};
  return platform::Md5Hex(**file);
}

// FlowInfoMd5 mirrors the flow table: it changes only once the row holds the
// new value.
Error setFlowInfoMd5(const std::string& sum) {
  std::int64_t changed = 0;
  Error err = db::Operation("update flow set checksum = ?", {sum}, &changed);
  if (!err && changed == 0) {
    // Without its row every update changes nothing and the store is dropped
    // at the next start.
    log::Error("flow row missing, create it");
    err = db::Operation("insert into flow (checksum) values (?)", {sum});
  }
  if (err) {
    log::Error("update flow checksum failed, err is ", err);
    return err;
  }
  FlowInfoMd5 = sum;
  return {};
}

// A new file written whole and on disk; whatever stood at path is replaced,
// never followed.
Error writeSynced(const std::string& path, const std::string& data) {
  (void)::unlink(path.c_str());
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return Error::FromErrno(errno, "open " + path);
  if (auto err = platform::WriteAll(fd.get(), data)) return err.WithContext(path);
  if (::fsync(fd.get()) != 0) return Error::FromErrno(errno, "fsync " + path);
  if (::close(fd.release()) != 0) return Error::FromErrno(errno, "close " + path);
  return {};
}

// Every change of the store moves file and checksum together, and the
// checksum on record decides which of the two a kill or power cut left:
//  - new content: "f.crypt.new" written and synced, its digest recorded (the
//    change is made), then renamed over "f.crypt";
//  - the empty store: the empty checksum recorded, then "f.crypt" removed.
// A failure before the record leaves the old store; after it, recoverStore
// completes the change.
Error commitEmpty() {
  if (auto err = setFlowInfoMd5("")) return err;
  point("committed");
  (void)platform::RemoveFile(FlowStoreFile);
  syncStoreDir();
  point("removed");
  return {};
}

Error replaceStore(const std::string& plain) {
  if (plain.empty()) return commitEmpty();
  const std::string next = nextStoreFile();
  const std::string cipher = config::EncryptBytes(plain);
  if (auto err = writeSynced(next, cipher)) {
    (void)::unlink(next.c_str());
    return err;
  }
  // Its name too must be on disk before the record points at it.
  syncStoreDir();
  point("written");
  if (auto err = setFlowInfoMd5(platform::Md5Hex(cipher))) {
    (void)::unlink(next.c_str());
    return err;
  }
  point("committed");
  // The change is made: a rename that fails now is repeated by the next step.
  if (auto err = platform::RenameFile(next, FlowStoreFile)) {
    log::Error("rename FLOWCRYPT failed, err is ", err);
  } else {
    syncStoreDir();
  }
  point("renamed");
  return {};
}

// Finishes or undoes a change that a kill or power cut interrupted.
void recoverStore() {
  const std::string next = nextStoreFile();
  struct stat st {};
  if (::lstat(next.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    bool recorded = false;
    if (S_ISREG(st.st_mode) && !FlowInfoMd5.empty()) {
      auto bytes = platform::ReadFile(next);
      recorded = bytes && !bytes->empty() && platform::Md5Hex(*bytes) == FlowInfoMd5;
    }
    if (!recorded) {
      (void)::unlink(next.c_str());
      log::Error("roll back FLOWCRYPT, the change a kill interrupted is undone");
    } else if (auto err = platform::RenameFile(next, FlowStoreFile)) {
      log::Error("roll forward FLOWCRYPT failed, err is ", err);
    } else {
      syncStoreDir();
      log::Info("roll forward FLOWCRYPT");
    }
  }
  // The empty checksum was recorded and the file outlived it: what it held
  // was sent or dropped on purpose.
  if (FlowInfoMd5.empty() && checkFileIsExist(FlowStoreFile)) {
    (void)platform::RemoveFile(FlowStoreFile);
    syncStoreDir();
    log::Info("remove FLOWCRYPT of an emptied store");
  }
}

// One stored report per line: a body that parsed as JSON holds line feeds
// only as blanks between tokens, so turning them into spaces keeps the value
// and keeps the report on one line.
std::string asOneLine(std::string msg) {
  std::replace(msg.begin(), msg.end(), '\n', ' ');
  return msg;
}

// Drops the oldest lines of plain until it is within the bounds; the newest
// line always stays.
void boundStore(std::string& plain) {
  std::size_t lines = static_cast<std::size_t>(std::count(plain.begin(), plain.end(), '\n'));
  std::size_t cut = 0, dropped = 0;
  while ((lines > FlowStoreMaxLines || plain.size() - cut > FlowStoreMaxBytes) && lines > 1) {
    const auto end = plain.find('\n', cut);
    cut = end == std::string::npos ? plain.size() : end + 1;
    --lines;
    ++dropped;
  }
  if (dropped == 0) return;
  plain.erase(0, cut);
  log::Error("FLOWCRYPT full, drop the oldest reports ", dropped);
}

}  // namespace

void storeStep(const std::string& msg, const Error& publishErr) {
  std::lock_guard lk(storeMu);
  log::Error("", publishErr);
  recoverStore();
  const auto file = readStore();
  // A fresh box holds the seed word and no store file yet: that is the
  // empty store, not one changed behind our back.
  const bool fresh = FlowInfoMd5 == db::kFlowSeed && !checkFileIsExist(FlowStoreFile);
  if (digestOf(file) != FlowInfoMd5 && !fresh) {
    (void)commitEmpty();
    log::Error("FLOWCRYPT's MD5 unsafe , drop it!");
    return;
  }
  // A store that is there but cannot be read is kept as it is.
  if (!file) {
    log::Error("decrypt FLOWCRYPT failed, err is ", file.Err());
    return;
  }
  std::string plain = *file ? config::DecryptBytes(**file) : std::string();
  plain += asOneLine(msg);
  plain += '\n';
  boundStore(plain);
  if (auto err = replaceStore(plain)) {
    log::Error("write FLOWCRYPT failed, err is ", err);
    return;
  }
  log::Error("append FLOWCRYPT is ", forLog(msg));
}

void flushStep(msgq::Connection& conn) {
  std::lock_guard lk(storeMu);
  recoverStore();
  if (!checkFileIsExist(FlowStoreFile)) return;
  const auto file = readStore();
  if (digestOf(file) != FlowInfoMd5 || !file || !*file) {
    (void)commitEmpty();
    log::Error("FLOWCRYPT's MD5 unsafe , drop it not send!");
    return;
  }
  log::Error("FLOWCRYPT's MD5 safe , send it!");
  const std::string plain = config::DecryptBytes(**file);
  point("sending");
  const SendOutcome sent = sendLines2mq(conn, kFixbandKey, plain);
  point("sent");
  if (sent.err) log::Error("sendFile2mq abort, cancel it!");
  // Exactly the confirmed lines leave the store.
  if (sent.confirmed == 0) return;
  if (auto err = replaceStore(sent.unconfirmed)) log::Error("write FLOWCRYPT failed, err is ", err);
}

std::string ReportRoutingKey(int msgType) {
  const char* kind = "defaultinfo";
  switch (msgType) {
    case 1:
      kind = "devinfo";
      break;
    case 2:
      kind = "businessinfo";
      break;
    case 3:
      kind = "flowinfo";
      break;
    case 4:
      kind = "netinfo";
      break;
    case 5:
      kind = "regedt";
      break;
    case 6:
      kind = "regedt.single";
      break;
    case 11:
      kind = "devinfo.used";
      break;
    case 12:
      kind = "businessinfo.used";
      break;
    case 13:
      kind = "flowinfo.used";
      break;
    case 14:
      kind = "netinfo.used";
      break;
    default:
      break;
  }
  return std::string("agent.report.") + kind;
}

platform::Result<std::string> ForwardBody(const std::string& msg) {
  const platform::JsonMember identity[] = {{"Sn", msgq::Sn},
                                           {"Vendor", msgq::Vendor},
                                           {"Organization", msgq::Organization},
                                           {"Pipe", msgq::Pipe}};
  if (auto out = platform::RewriteJsonObject(msg, msgq::IsIdentityName, identity)) return out;
  // What does not rewrite gets its reason from the parser.
  return testing::ForwardBodyWithDocument(msg);
}

namespace testing {

platform::Result<std::string> ForwardBodyWithDocument(const std::string& msg) {
  auto parsed = platform::ParseJson(msg);
  if (!parsed) return parsed.Err();
  platform::Json& obj = *parsed;
  if (!obj.is_object())
    return Error::Make("json: cannot unmarshal " + std::string(obj.type_name()) + " into object");
  platform::NumbersToDouble(obj);
  msgq::SetIdentityMembers(obj);
  return platform::ToJson(obj);
}

}  // namespace testing

void report(msgq::Connection& conn, const std::string& msg, int msgType) {
  const std::string key = ReportRoutingKey(msgType);
  auto body = ForwardBody(msg);
  if (!body) {
    log::Error("err handle failed, msg type is ", msgType);
    return;
  }
  if (key.find("regedt") == std::string::npos) {
    (void)conn.Publish(*body, key);
    return;
  }
  // The store exists so that registration reports are not lost: only the
  // broker's confirmation counts as published.
  if (auto err = conn.PublishConfirmed(*body, key)) {
    storeStep(msg, err);
  } else {
    flushStep(conn);
  }
}

void errHandle(msgq::Connection& conn, const std::string& msg, int msgType) {
  auto body = ForwardBody(msg);
  if (!body) {
    log::Error("err handle failed, msg type is ", msgType);
    return;
  }
  (void)conn.Publish(*body, "agent.report.error");
}

SendOutcome sendLines2mq(msgq::Connection& conn, const std::string& key, std::string_view plain) {
  std::vector<std::string_view> lines;
  // A last piece without a line feed is not a complete report.
  for (auto end = plain.find('\n'); end != std::string_view::npos; end = plain.find('\n')) {
    lines.push_back(plain.substr(0, end));
    plain.remove_prefix(end + 1);
  }
  SendOutcome out;
  std::vector<bool> confirmed;
  // The re-sent lines are registration reports, held to the same standard.
  out.err = conn.PublishConfirmedBatch(lines, key, confirmed);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (confirmed[i]) {
      ++out.confirmed;
    } else {
      out.unconfirmed.append(lines[i]).push_back('\n');
    }
  }
  return out;
}

Error sendFile2mq(msgq::Connection& conn, const std::string& key, const std::string& filename) {
  auto text = platform::ReadFile(filename);
  if (!text) return text.Err();
  return sendLines2mq(conn, key, *text).err;
}

Error fileAppendStr(const std::string& outputFile, const std::string& str) {
  platform::Fd fd(::open(outputFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return Error::FromErrno(errno, "open " + outputFile);
  return platform::WriteAll(fd.get(), str + "\n");
}

bool checkFileIsExist(const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

namespace testing {
void SetStorePointHook(StorePointHook hook) { pointHook = hook; }
}  // namespace testing

}  // namespace agent::report
