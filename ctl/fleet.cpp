// The boxes heard from: heartbeats, initial and version reports.
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <map>

#include "ctl/run.hpp"
#include "ctl/settings.hpp"
#include "msgq/broker_settings.hpp"
#include "msgq/connection.hpp"
#include "msgq/tally.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace agent::ctl {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Box {
  std::string version;
  std::vector<std::string> elements;  // Mode, Pipe, Organization[, Deploy]
  std::int64_t lastHeard = 0;         // seconds since 1970
};

// The identity members of an initial or version report, when it is one.
bool readIdentity(const std::string& body, std::string& sn, Box& box) {
  auto v = platform::ParseJson(body);
  if (!v || !v->is_object()) return false;
  auto text = [&](const char* key) {
    auto it = v->find(key);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  sn = text("Sn");
  if (sn.empty() || CheckSn(sn)) return false;
  if (const std::string ver = text("Version"); !ver.empty()) box.version = ver;
  std::vector<std::string> el = {text("Mode"), text("Pipe"), text("Organization")};
  if (const std::string d = text("Deploy"); !d.empty()) el.push_back(d);
  box.elements = el;
  return true;
}

}  // namespace

int Fleet(const msgq::DialSettings& broker, int listenSeconds, bool json,
          const std::string& saveFile) {
  msgq::DialSettings d = broker;
  d.name = "agentctl";
  d.timeoutSeconds = 5;
  auto opened = msgq::Client::Open(d);
  if (!opened) {
    std::cerr << "agentctl: cannot reach the broker " << msgq::ShownUrl(d) << ": "
              << opened.Err().Text() << "\n";
    return kExitUsage;
  }
  const std::string queue = "agentctl.fleet." + platform::UuidV4();
  const std::string agent(msgq::kTaskExchange);
  msgq::Client* c = opened->get();
  platform::Error err = c->DeclareExchange(agent, "topic");
  if (!err) err = c->DeclareQueue(queue, (listenSeconds + 60) * 1000LL);
  if (!err) err = c->Bind(queue, agent, std::string(msgq::kInitReportKey));
  if (!err) err = c->Bind(queue, agent, "*" + std::string(msgq::kVersionReportKey));
  if (err) {
    std::cerr << "agentctl: broker: " << err.Text() << "\n";
    return kExitUsage;
  }
  // The heartbeat exchange is the broker's own; without it only reports are heard.
  const std::string heart(msgq::kHeartExchange);
  if (c->Bind(queue, heart, std::string(msgq::kHeartKey))) {
    std::cerr << "agentctl: no exchange \"" << heart << "\": heartbeats are not heard\n";
    auto again = msgq::Client::Open(d);
    if (!again) {
      std::cerr << "agentctl: broker: " << again.Err().Text() << "\n";
      return kExitUsage;
    }
    *opened = std::move(*again);
    c = opened->get();
  }
  if (auto e = c->Consume(queue)) {
    std::cerr << "agentctl: broker: " << e.Text() << "\n";
    return kExitUsage;
  }
  std::map<std::string, Box> boxes;
  const auto deadline = Clock::now() + std::chrono::seconds(listenSeconds);
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto m = c->Next(std::min<std::chrono::milliseconds>(left, 250ms));
    if (!m) {
      std::cerr << "agentctl: lost the broker: " << m.Err().Text() << "\n";
      return kExitUsage;
    }
    if (!*m) continue;
    const msgq::ClientMessage& msg = **m;
    std::string sn;
    Box seen;
    if (msg.routingKey == msgq::kHeartKey) {
      sn = msg.body;
      if (CheckSn(sn)) continue;
    } else if (!readIdentity(msg.body, sn, seen)) {
      continue;
    }
    Box& b = boxes[sn];
    if (!seen.version.empty()) b.version = seen.version;
    if (!seen.elements.empty()) b.elements = seen.elements;
    b.lastHeard = platform::UnixSeconds();
  }
  (void)c->DeleteQueue(queue);  // nothing left behind on the broker
  (void)c->Close();

  const std::int64_t now = platform::UnixSeconds();
  std::string serials;
  if (!json) {
    std::cout << fmt::format("{:<30}  {:<8}  {:>10}  {}\n", "SERIAL", "VERSION", "HEARD", "GROUPS");
  }
  for (const auto& [sn, b] : boxes) {
    serials += sn + "\n";
    if (json) {
      platform::OrderedJson o = platform::OrderedJson::object();
      o["sn"] = sn;
      o["groups"] =
          b.elements.empty() ? std::vector<std::string>{} : msgq::GroupExchanges(b.elements);
      o["version"] = b.version;
      o["lastHeard"] = b.lastHeard;
      std::cout << platform::ToJson(o) << "\n";
    } else {
      std::string groups;
      for (const std::string& e : b.elements) groups += (groups.empty() ? "" : ",") + e;
      std::cout << fmt::format("{:<30}  {:<8}  {:>9}s  {}\n", msgq::PrintableText(sn),
                               b.version.empty() ? "-" : msgq::PrintableText(b.version),
                               now - b.lastHeard,
                               groups.empty() ? "-" : msgq::PrintableText(groups));
    }
  }
  if (!json) std::cout << boxes.size() << " boxes heard in " << listenSeconds << "s\n";
  std::cout << std::flush;
  if (!saveFile.empty() && boxes.empty()) {
    // An empty list would make the next rollout from this file reach nobody.
    std::cerr << "agentctl: no box heard: " << saveFile << " left as it was\n";
    return 3;
  }
  if (!saveFile.empty()) {
    if (auto e = platform::ReplaceFile(saveFile, serials, 0644)) {
      std::cerr << "agentctl: cannot write " << saveFile << ": " << e.Text() << "\n";
      return kExitUsage;
    }
  }
  return 0;
}

}  // namespace agent::ctl
