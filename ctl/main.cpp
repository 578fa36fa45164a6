// agentctl: the operator's side of the broker.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "ctl/console.hpp"
#include "ctl/run.hpp"
#include "ctl/serve.hpp"
#include "ctl/settings.hpp"
#include "ctl/tasks.hpp"
#include "msgq/broker_settings.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"

namespace agent::ctl {
namespace {

struct Common {
  std::string broker, passwordFile, ca, cert, key, config;
  std::vector<std::string> sn;
  std::string snFile, group, expectFile, batch, maxFailures;
  std::int64_t expect = -1;
  int timeout = 60;
  int lifetime = -1;  // -1: as long as the wait
  int boxTimeout = 0;
  bool json = false, dryRun = false, async = false;
};

void brokerOptions(CLI::App* s, Common& c) {
  auto* g = "Broker";
  s->add_option("--broker", c.broker, "amqp[s]://USER[:PASS]@HOST[:PORT][/VHOST]")->group(g);
  s->add_option("--password-file", c.passwordFile,
                "file whose first line is the broker password (keeps it off the command line)")
      ->group(g);
  s->add_option("--ca", c.ca, "CA certificates (PEM) for amqps")->group(g);
  s->add_option("--cert", c.cert, "client certificate (PEM) for amqps")->group(g);
  s->add_option("--key", c.key, "client key (PEM) for amqps")->group(g);
  s->add_option("--config", c.config, "a box's YAML configuration (mq.* keys), plain or encrypted")
      ->group(g);
}

void targetOptions(CLI::App* s, Common& c) {
  auto* g = "Targets";
  s->add_option("--sn", c.sn, "serial number(s), comma-separated; repeatable")->group(g);
  s->add_option("--sn-file", c.snFile, "file with one serial number a line")->group(g);
  s->add_option("--group", c.group, "a group exchange (e.g. vendor.pipe, global.config.exchange)")
      ->group(g);
  s->add_option("--expect", c.expect, "how many boxes should answer a group task")->group(g);
  s->add_option("--expect-file", c.expectFile, "serials that should answer a group task")->group(g);
}

void waitOptions(CLI::App* s, Common& c) {
  s->add_option("--timeout", c.timeout, "seconds to wait for answers (default 60)");
  s->add_flag("--json", c.json, "one JSON object per result, then a summary line");
}

void sendOptions(CLI::App* s, Common& c) {
  s->add_flag("--dry-run", c.dryRun, "print the task message(s), send nothing");
  s->add_flag("--async", c.async, "print the task id and exit; collect later with wait");
  s->add_option("--batch", c.batch, "rollout: at most N or P% of the boxes at a time");
  s->add_option("--max-failures", c.maxFailures,
                "rollout: send to no new box once failures pass N or P%");
  s->add_option("--box-timeout", c.boxTimeout,
                "rollout: a box silent this many seconds frees its window for the next");
  s->add_option("--lifetime", c.lifetime,
                "seconds a box may still take the task from its queue (default: --timeout); "
                "an offline box never runs it later");
}

[[noreturn]] void usage(const std::string& text) {
  std::cerr << "agentctl: " << text << "\n";
  std::exit(kExitUsage);
}

template <class T>
T must(platform::Result<T> r, const std::string& context = {}) {
  if (!r) usage(context.empty() ? r.Err().Text() : context + ": " + r.Err().Text());
  return std::move(*r);
}

msgq::DialSettings brokerOf(const Common& c) {
  return must(msgq::BrokerFromOptions({c.broker, c.passwordFile, c.ca, c.cert, c.key, c.config}));
}

RunOptions runOptions(const Common& c, bool needTargets, bool needBroker, bool waiting = false) {
  RunOptions o;
  if (needBroker) o.broker = brokerOf(c);
  if (c.timeout <= 0) usage("--timeout must be a positive number of seconds");
  o.timeoutSeconds = c.timeout;
  if (c.lifetime == 0 || c.lifetime < -1) usage("--lifetime must be a positive number of seconds");
  o.lifetimeSeconds = c.lifetime > 0 ? c.lifetime : c.timeout;
  if (c.boxTimeout < 0) usage("--box-timeout must be a positive number of seconds");
  o.boxTimeoutSeconds = c.boxTimeout;
  o.json = c.json;
  o.dryRun = c.dryRun;
  o.async = c.async;
  Targets& t = o.targets;
  t.sns = must(CollectSns(c.sn, c.snFile));
  t.group = c.group;
  if (!t.group.empty() && !t.sns.empty()) usage("--group does not go with --sn or --sn-file");
  if (!t.group.empty()) {
    for (const char ch : t.group) {
      if (ch == '*' || ch == '#' || ch == ' ') usage("bad group name \"" + t.group + "\"");
    }
  }
  if (c.expect >= 0 || !c.expectFile.empty()) {
    // wait takes the targets over from the record; it may name them anew.
    if (t.group.empty() && !waiting) usage("--expect and --expect-file are for --group");
    if (c.expect >= 0 && !c.expectFile.empty()) usage("give --expect or --expect-file, not both");
    if (!c.expectFile.empty()) {
      t.expectSns = must(CollectSns({}, c.expectFile));
      if (t.expectSns.empty()) usage(c.expectFile + " names no serial number");
    }
    t.expectCount = c.expect;
  }
  if (needTargets) {
    if (t.group.empty() && t.sns.empty()) usage("no target: give --sn, --sn-file or --group");
    // Also with --async: a later `wait` needs to know who should answer.
    if (!t.group.empty() && t.expectSns.empty() && t.expectCount < 0 && !c.dryRun) {
      usage("a group task needs --expect N or --expect-file FILE");
    }
  }
  const auto total = static_cast<std::int64_t>(t.sns.size());
  if (!c.maxFailures.empty() && c.batch.empty()) {
    usage("--max-failures needs --batch: without windows every box has the task at once");
  }
  if (c.boxTimeout > 0 && c.batch.empty()) usage("--box-timeout is for a rollout (--batch)");
  if (!c.batch.empty() || !c.maxFailures.empty()) {
    if (t.sns.empty()) usage("--batch and --max-failures are for --sn or --sn-file");
    if (c.async) usage("--async does not go with a rollout (--batch, --max-failures)");
  }
  if (!c.batch.empty()) {
    o.batch = must(ParseLimit(c.batch, total, Round::Up), "--batch");
    if (o.batch == 0) usage("--batch must be at least 1");
  }
  if (!c.maxFailures.empty()) {
    o.maxFailures = must(ParseLimit(c.maxFailures, total, Round::Down), "--max-failures");
  }
  return o;
}

// Where the boxes fetch an archive: served by this process, or hosted by the operator.
struct Artifact {
  std::string serve, base, dir = ".";
};

void artifactOptions(CLI::App* s, Artifact& a) {
  s->add_option("--serve", a.serve, "serve the archive from HOST:PORT while waiting");
  s->add_option("--artifact-base", a.base, "the archive is hosted under this URL");
  s->add_option("--archive-dir", a.dir, "with --artifact-base: where to write the archive");
}

std::string place(const Artifact& a, const Common& c, const std::string& taskId,
                  const Archive& archive, std::unique_ptr<ArchiveServer>& server) {
  if (a.serve.empty() == a.base.empty()) usage("give --serve HOST:PORT or --artifact-base URL");
  if (!a.serve.empty()) {
    if (c.async) usage("--async with --serve: nothing would serve the archive after exit");
    if (c.dryRun) {
      std::string host;
      int port = 0;
      if (auto e = SplitHostPort(a.serve, host, port)) usage("--serve: " + e.Text());
      return "http://" + a.serve + "/" + taskId + "/" + archive.name;
    }
    server = must(ArchiveServer::Start(a.serve, taskId, archive));
    return server->Url();
  }
  std::string base = a.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    usage("--artifact-base must be an http:// or https:// URL");
  }
  const std::string path = a.dir + "/" + archive.name;
  if (!c.dryRun) {
    if (auto e = platform::WriteFile(path, archive.bytes, 0644)) usage("cannot write " + path);
    std::cerr << "agentctl: wrote " << path << ": serve it as " << base << "/" << archive.name
              << "\n";
  }
  return base + "/" + archive.name;
}

int run(int argc, char** argv) {
  CLI::App app{"agentctl: send tasks to boxes and groups, follow their answers, list the fleet"};
  app.require_subcommand(1);
  Common c;
  Artifact art;

  auto* exec = app.add_subcommand("exec", "run a local script on the boxes");
  std::string script, param;
  exec->add_option("--script", script, "the script to run")->required();
  exec->add_option("--param", param, "the one argument the script gets");
  artifactOptions(exec, art);

  auto* send = app.add_subcommand("send", "send a task message written by hand");
  std::string taskFile;
  send->add_option("--task", taskFile, "file holding one task message (JSON)")->required();

  auto* update = app.add_subcommand("update", "update the agent on the boxes");
  std::string package, url, sum, version, arch;
  bool force = false;
  update->add_option("--package", package, "update package (zip with agent.x86 and config/)");
  update->add_option("--url", url, "URL of an update package hosted elsewhere");
  update->add_option("--sum", sum, "MD5 of the package at --url");
  update->add_option("--version", version, "version being replaced (names the kept copy)")
      ->required();
  update->add_flag("--force", force, "do not wait for running businesses to finish");
  update->add_option("--arch", arch,
                     "the boxes' architecture (arm, aarch64, x86_64, i386): the package's "
                     "agent.x86 must be built for it (default: either ARM)");
  artifactOptions(update, art);

  auto* wait = app.add_subcommand("wait", "collect the answers to a task sent before");
  std::string waitId;
  wait->add_option("taskid", waitId, "the task id printed by --async")->required();

  auto* fleet = app.add_subcommand("fleet", "list the boxes heard from");
  int listen = 60;
  std::string save;
  fleet->add_option("--listen", listen, "seconds to listen (default 60)");
  fleet->add_option("--save", save, "write the serials heard, one a line (for --sn-file)");
  fleet->add_flag("--json", c.json, "one JSON object per box");
  std::string consoleUrl, consoleToken;
  fleet->add_option("--console", consoleUrl, "read the inventory from the fleet console at URL");
  fleet->add_option("--token-file", consoleToken, "the console's access token (first line)");
  brokerOptions(fleet, c);

  auto* tasks = app.add_subcommand("tasks", "list recent tasks from the fleet console");
  int taskLimit = 50;
  tasks->add_option("--console", consoleUrl, "the fleet console's URL")->required();
  tasks->add_option("--token-file", consoleToken, "the console's access token (first line)");
  tasks->add_option("--limit", taskLimit, "how many tasks (default 50, at most 1000)");
  tasks->add_flag("--json", c.json, "one JSON object per task");

  for (CLI::App* s : {exec, send, update}) {
    brokerOptions(s, c);
    targetOptions(s, c);
    waitOptions(s, c);
    sendOptions(s, c);
  }
  brokerOptions(wait, c);
  targetOptions(wait, c);
  waitOptions(wait, c);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "agentctl: " << e.what() << " (see --help)\n";
    return kExitUsage;
  }

  const std::string taskId = platform::UuidV4();
  std::unique_ptr<ArchiveServer> server;
  if (tasks->parsed()) {
    if (taskLimit < 1 || taskLimit > 1000) usage("--limit is 1 to 1000");
    return ConsoleTasks(consoleUrl, consoleToken, c.json, taskLimit);
  }
  if (fleet->parsed() && !consoleUrl.empty()) {
    if (!c.broker.empty() || !c.config.empty()) usage("--console does not go with a broker");
    return ConsoleFleet(consoleUrl, consoleToken, c.json, save);
  }
  if (fleet->parsed()) {
    if (listen <= 0) usage("--listen must be a positive number of seconds");
    return Fleet(brokerOf(c), listen, c.json, save);
  }
  CatchInterrupts();
  if (wait->parsed()) {
    RunOptions o = runOptions(c, false, true, true);
    if (CheckSn(waitId)) usage("bad task id \"" + waitId + "\"");
    return WaitTask(o, waitId);
  }
  RunOptions o = runOptions(c, true, !c.dryRun);
  msgq::MqMsg task;
  if (exec->parsed()) {
    const Archive a = must(ZipScript(script));
    task = ExecTask(taskId, a, place(art, c, taskId, a, server), param);
  } else if (send->parsed()) {
    task = must(TaskFromFile(taskFile, taskId));
    if (CheckSn(task.TaskId)) usage(taskFile + ": bad taskId \"" + task.TaskId + "\"");
  } else {
    if (package.empty() == url.empty()) usage("give --package ZIP or --url URL");
    if (!url.empty()) {
      if (sum.size() != 32 || sum.find_first_not_of("0123456789abcdef") != std::string::npos) {
        usage("--sum must be the package's MD5 in lowercase hexadecimal");
      }
      if (!art.serve.empty() || !art.base.empty()) usage("--url needs no --serve/--artifact-base");
      task = UpdateTask(taskId, url, sum, version, force);
    } else {
      if (!sum.empty()) usage("--sum is for --url; a package's is computed");
      const Archive a = must(LoadArchive(package));
      if (auto e = CheckPackage(a, arch)) usage(package + ": " + e.Text());
      task = UpdateTask(taskId, place(art, c, taskId, a, server), a.md5, version, force);
    }
  }
  o.server = server.get();
  return RunTask(o, task);
}

}  // namespace
}  // namespace agent::ctl

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return agent::ctl::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "agentctl: " << e.what() << "\n";
    return agent::ctl::kExitUsage;
  }
}
