// The intake: one durable queue bound to every routing key the boxes publish
// on, read in batches; a batch is acknowledged (one multiple-ack) only after
// the transaction that stores it has committed, so a console that dies loses
// nothing: the broker hands the unacknowledged reports out again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "console/store.hpp"
#include "msgq/client.hpp"

namespace agent::console {

inline constexpr std::size_t kMaxReportBytes = 4 << 20;

// Why a report was dropped, or Stored.
enum class Verdict { Stored, NotJson, UnknownKey, Huge, Malformed, Probe };
const char* VerdictName(Verdict v);

// Decodes one delivery into item (its type in item.type); now stamps it.
Verdict Classify(const std::string& routingKey, const std::string& body, std::int64_t now,
                 Item& item);

struct IntakeOptions {
  std::string queue = "agent.console";
  std::int64_t maxLength = 5'000'000;
  std::int64_t maxBytes = 2LL << 30;
  std::size_t batch = 2000;
  std::uint16_t prefetch = 4000;
};

class Intake {
 public:
  Intake(Store& store, msgq::DialSettings broker, IntakeOptions o);
  // Until stop: connects (again after any loss), declares and binds the
  // queue, stores what comes.
  void Run(const std::atomic<bool>& stop);

  std::map<std::string, std::int64_t> Ingested() const;
  std::map<std::string, std::int64_t> Dropped() const;
  std::int64_t Total() const { return total_.load(); }
  double LagSeconds() const { return static_cast<double>(lagMs_.load()) / 1000.0; }
  bool Connected() const { return connected_.load(); }
  // Asks the intake to apply the retention between two batches.
  void RequestPrune() { prune_ = true; }

 private:
  platform::Error session(const std::atomic<bool>& stop);
  void noteDropped(Verdict v, const std::string& key);

  Store& store_;
  msgq::DialSettings broker_;
  IntakeOptions o_;
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> ingested_, dropped_;
  std::int64_t droppedSinceLog_ = 0;
  std::int64_t lastDropLog_ = 0;
  std::atomic<std::int64_t> total_{0}, lagMs_{0};
  std::atomic<bool> connected_{false};
  bool heartMissing_ = false;
  std::atomic<bool> prune_{false};
};

}  // namespace agent::console
