// The task messages agentctl sends: a one-off script as a command task, a
// self-update, or a task written by hand; and the zip archive of a script.
#pragma once

#include <string>

#include "msgq/task_message.hpp"
#include "platform/error.hpp"

namespace agent::ctl {

// Tag and version the tool's own command tasks carry.
inline constexpr const char* kCtlTag = "agentctl";

// A zip archive held in memory, with the name it is served under.
struct Archive {
  std::string name;  // "agentctl-<md5 prefix>.zip": the same script gives the same name
  std::string bytes;
  std::string md5;
  std::string entry;  // the file inside, unpacked into the box's business directory
  std::string entryMd5;
};

// Zips one script as "agentctl-<basename>", executable, with a fixed time
// stamp so that the archive and its checksum depend on the content only.
platform::Result<Archive> ZipScript(const std::string& scriptPath);
// An archive given as is (an update package).
platform::Result<Archive> LoadArchive(const std::string& zipPath);

// An update package must hold the agent, "agent.x86", built for the boxes:
// arch names it (arm, aarch64, x86_64, i386); empty accepts either ARM.
platform::Error CheckPackage(const Archive& a, const std::string& arch);

// A command task that downloads the archive from url and runs its script
// with param as the one argument.
msgq::MqMsg ExecTask(const std::string& taskId, const Archive& a, const std::string& url,
                     const std::string& param);
// A self-update of the agent from url (a zip with agent.x86 and config/).
msgq::MqMsg UpdateTask(const std::string& taskId, const std::string& url, const std::string& md5,
                       const std::string& version, bool force);
// The task message of a hand-written file: it must decode as one task
// message with a tag and a known script type; a missing taskId is filled in
// with fallbackId, and the report is asked for.
platform::Result<msgq::MqMsg> TaskFromFile(const std::string& path, const std::string& fallbackId);

// The task for one box: the same task with its sn set.
std::string TaskBodyFor(const msgq::MqMsg& task, const std::string& sn);

}  // namespace agent::ctl
