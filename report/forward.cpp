#include "report/forward.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "config/cipher.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "publish/download.hpp"
#include "report/state.hpp"

namespace agent::report {
namespace {

using platform::Error;

constexpr const char* kFixbandKey = "agent.report.fixband";

// The decrypted store during one step. It lives in memory only, has no name
// in any directory, and is gone with the descriptor, even if the worker dies
// mid-step. The file helpers reach it through its /proc path.
class WorkingCopy {
 public:
  WorkingCopy() : fd_(::memfd_create("flow", MFD_CLOEXEC)) {}
  explicit operator bool() const { return static_cast<bool>(fd_); }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

 private:
  platform::Fd fd_;
};

// Digest of the store file; empty when it is missing, unreadable or empty.
std::string storeDigest() {
  auto sum = publish::Md5SumFile(FlowStoreFile);
  return sum ? *sum : std::string();
}

void setFlowInfoMd5(const std::string& sum) {
  FlowInfoMd5 = sum;
  if (auto err = db::Operation("update flow set checksum = ?", {sum}))
    log::Error("update flow checksum failed, err is ", err);
}

// One stored report per line: a body that parsed as JSON holds line feeds
// only as blanks between tokens, so turning them into spaces keeps the value
// and keeps the report on one line.
std::string asOneLine(std::string msg) {
  std::replace(msg.begin(), msg.end(), '\n', ' ');
  return msg;
}

// Encrypts the working copy into the store through a new file that replaces
// the store only when it was written whole, so a failed write (full disk,
// read-only directory) leaves the old store as it was.
Error replaceStore(const std::string& plainPath) {
  const std::string next = FlowStoreFile + ".new";
  auto fail = [&next](Error err) {
    (void)platform::RemoveFile(next);
    return err;
  };
  if (auto err = config::EncryptFile(plainPath, next)) return fail(err);
  auto want = platform::FileSize(plainPath);
  auto got = platform::FileSize(next);
  if (!want || !got || *want != *got) return fail(Error::Make("short write of " + next));
  {
    platform::Fd fd(::open(next.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return fail(Error::FromErrno(errno, "fsync " + next));
  }
  if (auto err = platform::RenameFile(next, FlowStoreFile)) return fail(err);
  return {};
}

// A registration report the broker did not confirm: keep it in the store.
void storeStep(const std::string& msg, const Error& publishErr) {
  log::Error("", publishErr);
  const std::string digest = storeDigest();
  // A fresh box holds the seed word and no store file yet: that is the
  // empty store, not one changed behind our back.
  const bool fresh = FlowInfoMd5 == db::kFlowSeed && !checkFileIsExist(FlowStoreFile);
  if (digest != FlowInfoMd5 && !fresh) {
    (void)platform::RemoveFile(FlowStoreFile);
    setFlowInfoMd5("");
    log::Error("FLOWCRYPT's MD5 unsafe , drop it!");
    return;
  }
  WorkingCopy plain;
  if (!plain) {
    log::Error("flow store working copy failed, err is ", Error::FromErrno(errno, "memfd"));
    return;
  }
  // A missing store decrypts to an empty working copy; a store that exists
  // but cannot be read is kept as it is rather than replaced.
  if (auto err = config::DecryptFile(FlowStoreFile, plain.Path());
      err && checkFileIsExist(FlowStoreFile)) {
    log::Error("decrypt FLOWCRYPT failed, err is ", err);
    return;
  }
  if (auto err = fileAppendStr(plain.Path(), asOneLine(msg))) {
    log::Error("append FLOWCRYPT failed, err is ", err);
    return;
  }
  if (auto err = replaceStore(plain.Path())) log::Error("write FLOWCRYPT failed, err is ", err);
  setFlowInfoMd5(storeDigest());
  log::Error("append FLOWCRYPT is ", msg);
}

// A registration report went through: send what the store kept.
void flushStep(msgq::Connection& conn) {
  if (!checkFileIsExist(FlowStoreFile)) return;
  if (storeDigest() != FlowInfoMd5) {
    (void)platform::RemoveFile(FlowStoreFile);
    log::Error("FLOWCRYPT's MD5 unsafe , drop it not send!");
    setFlowInfoMd5("");
    return;
  }
  log::Error("FLOWCRYPT's MD5 safe , send it!");
  WorkingCopy plain;
  if (!plain) {
    log::Error("flow store working copy failed, err is ", Error::FromErrno(errno, "memfd"));
    return;
  }
  if (auto err = config::DecryptFile(FlowStoreFile, plain.Path())) {
    log::Error("decrypt FLOWCRYPT failed, err is ", err);
    return;
  }
  if (sendFile2mq(conn, kFixbandKey, plain.Path())) {
    log::Error("sendFile2mq abort, cancel it!");
    return;
  }
  if (auto err = platform::RemoveFile(FlowStoreFile)) log::Error("remove FLOWCRYPT failed ", err);
  // What is left (nothing, unless the removal failed) is the store now.
  setFlowInfoMd5(storeDigest());
}

}  // namespace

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
  auto parsed = platform::ParseJson(msg);
  if (!parsed) return parsed.Err();
  platform::Json& obj = *parsed;
  if (!obj.is_object())
    return Error::Make("json: cannot unmarshal " + std::string(obj.type_name()) + " into object");
  platform::NumbersToDouble(obj);
  msgq::SetIdentityMembers(obj);
  return platform::ToJson(obj);
}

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

Error sendFile2mq(msgq::Connection& conn, const std::string& key, const std::string& filename) {
  auto text = platform::ReadFile(filename);
  if (!text) return text.Err();
  std::string_view rest = *text;
  // A last piece without a line feed is not a complete report.
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    while (!line.empty() && line.front() == '\n') line.remove_prefix(1);
    // The re-sent lines are registration reports, held to the same standard.
    if (auto err = conn.PublishConfirmed(std::string(line), key)) return err;
  }
  return {};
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

}  // namespace agent::report
