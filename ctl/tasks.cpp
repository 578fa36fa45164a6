#include "ctl/tasks.hpp"

#include <zip.h>

#include <memory>

#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "version.hpp"

namespace agent::ctl {

using platform::Error;
using platform::Result;

namespace {

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> zipOne(const std::string& entry, const std::string& content) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (buf == nullptr) return Error::Make("zip: cannot create a buffer");
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &ze);
  if (za == nullptr) {
    zip_source_free(buf);
    return Error::Make("zip: cannot open the archive");
  }
  zip_source_keep(buf);
  // libzip reads the content when it closes the archive: keep it alive until then.
  zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
  const zip_int64_t idx = src ? zip_file_add(za, entry.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
  if (idx < 0) {
    if (src) zip_source_free(src);
    zip_discard(za);
    zip_source_free(buf);
    return Error::Make("zip: cannot add " + entry);
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  (void)zip_file_set_mtime(za, i, 315532800, 0);  // 1980-01-01: the archive depends on content only
  (void)zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(0100755) << 16);
  if (zip_close(za) != 0) {
    zip_discard(za);
    zip_source_free(buf);
    return Error::Make("zip: cannot write the archive");
  }
  std::string out;
  if (zip_source_open(buf) == 0) {
    char chunk[65536];
    zip_int64_t n;
    while ((n = zip_source_read(buf, chunk, sizeof chunk)) > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    }
    zip_source_close(buf);
  }
  zip_source_free(buf);
  if (out.empty()) return Error::Make("zip: empty archive");
  return out;
}

}  // namespace

Result<Archive> ZipScript(const std::string& scriptPath) {
  auto content = platform::ReadFile(scriptPath);
  if (!content) return content.Err().WithContext("cannot read the script " + scriptPath);
  if (content->empty()) return Error::Make("the script " + scriptPath + " is empty");
  Archive a;
  a.entry = std::string(kCtlTag) + "-" + baseName(scriptPath);
  a.entryMd5 = platform::Md5Hex(*content);
  auto bytes = zipOne(a.entry, *content);
  if (!bytes) return bytes.Err();
  a.bytes = std::move(*bytes);
  a.md5 = platform::Md5Hex(a.bytes);
  a.name = std::string(kCtlTag) + "-" + a.md5.substr(0, 12) + ".zip";
  return a;
}

Result<Archive> LoadArchive(const std::string& zipPath) {
  auto content = platform::ReadFile(zipPath);
  if (!content) return content.Err().WithContext("cannot read " + zipPath);
  if (!content->starts_with("PK")) return Error::Make(zipPath + " is not a zip archive");
  Archive a;
  a.bytes = std::move(*content);
  a.md5 = platform::Md5Hex(a.bytes);
  a.name = "agent-" + a.md5.substr(0, 12) + ".zip";
  return a;
}

Error CheckPackage(const Archive& a, const std::string& arch) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(a.bytes.data(), a.bytes.size(), 0, &ze);
  if (src == nullptr) return Error::Make("the package is not a readable zip archive");
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (za == nullptr) {
    zip_source_free(src);
    return Error::Make("the package is not a readable zip archive");
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> hold(za, &zip_discard);
  zip_file_t* f = zip_fopen(za, "agent.x86", 0);
  if (f == nullptr) return Error::Make("the package holds no agent.x86 at its top level");
  unsigned char h[20] = {};
  const zip_int64_t n = zip_fread(f, h, sizeof h);
  zip_fclose(f);
  if (n != static_cast<zip_int64_t>(sizeof h) || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' ||
      h[3] != 'F') {
    return Error::Make("the package's agent.x86 is not an executable (ELF) file");
  }
  const unsigned machine = h[5] == 2 ? (h[18] << 8 | h[19]) : (h[19] << 8 | h[18]);
  std::string found;
  switch (machine) {
    case 40:
      found = "arm";
      break;
    case 183:
      found = "aarch64";
      break;
    case 62:
      found = "x86_64";
      break;
    case 3:
      found = "i386";
      break;
    default:
      found = "machine " + std::to_string(machine);
      break;
  }
  const bool ok = arch.empty() ? (found == "arm" || found == "aarch64") : found == arch;
  if (!ok) {
    return Error::Make("the package's agent.x86 is built for " + found + ", not " +
                       (arch.empty() ? std::string("ARM (give --arch to send it anyway)") : arch));
  }
  return {};
}

msgq::MqMsg ExecTask(const std::string& taskId, const Archive& a, const std::string& url,
                     const std::string& param) {
  msgq::MqMsg m;
  m.TaskId = taskId;
  m.Signal = "publish";  // a signal with "publish" downloads the script first
  m.Tag = kCtlTag;
  m.ScriptUrl = url;
  m.ScriptSum = a.md5;
  m.ScriptBinSum = a.entryMd5;
  m.ScriptAddr = a.entry;
  m.DockerParamStr = param;
  m.ScriptType = "command";
  m.Version = kVersion;
  m.NeedReport = 1;
  return m;
}

msgq::MqMsg UpdateTask(const std::string& taskId, const std::string& url, const std::string& md5,
                       const std::string& version, bool force) {
  msgq::MqMsg m;
  m.TaskId = taskId;
  m.Signal = "publish";
  m.Tag = "agent";
  m.ImageUrl = url;
  m.ImageSum = md5;
  m.ScriptType = "system";
  // The box does not wait for running businesses when the version says "force".
  m.Version = force ? version + "-force" : version;
  m.NeedReport = 1;
  return m;
}

Result<msgq::MqMsg> TaskFromFile(const std::string& path, const std::string& fallbackId) {
  auto text = platform::ReadFile(path);
  if (!text) return text.Err().WithContext("cannot read " + path);
  auto parsed = platform::ParseJson(*text);
  if (!parsed) return Error::Make(path + " is not JSON: " + parsed.Err().Text());
  if (!parsed->is_object()) {
    return Error::Make(path +
                       " is not one task message (a JSON object); arrays and staged "
                       "tasks are not sent by this tool");
  }
  msgq::MqMsg m;
  if (auto e = msgq::DecodeMqMsg(*parsed, m)) {
    return Error::Make(path + " is not a task message: " + e.Text());
  }
  if (m.Tag.empty()) return Error::Make(path + ": the task has no tag");
  if (m.ScriptType != "command" && m.ScriptType != "business" && m.ScriptType != "system") {
    return Error::Make(path + ": scriptType must be command, business or system");
  }
  if (m.TaskId.empty()) m.TaskId = fallbackId;
  m.NeedReport = 1;  // the tool waits for the report
  return m;
}

std::string TaskBodyFor(const msgq::MqMsg& task, const std::string& sn) {
  msgq::MqMsg m = task;
  m.Sn = sn;
  return msgq::EncodeMqMsg(m);
}

}  // namespace agent::ctl
