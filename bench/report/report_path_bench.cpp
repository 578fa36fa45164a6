// The user-space work the report socket does for one plugin report, step by
// step, against copying the frame (what a relay that forwards bytes does);
// the envelope and the body each beside the general way through a parsed
// document.
//   build/bench/report/report_path_bench
#include <benchmark/benchmark.h>

#include <string>

#include "log/log.hpp"
#include "msgq/identity.hpp"
#include "msgq/local_message.hpp"
#include "platform/json.hpp"
#include "report/forward.hpp"

namespace {

using namespace agent;

const std::string kBody =
    R"({"cpu":{"cores":4,"load":[0.51,0.42,0.40],"model":"ARMv8 Processor rev 4"},)"
    R"("disk":{"total":31260487680,"used":8123912192},"mem":{"total":4071337984,)"
    R"("used":1187909632},"net":[{"name":"eth0","rx":123456789,"tx":98765432}],)"
    R"("time":1765843200,"uptime":86400.5})";

void BM_CopyFrame(benchmark::State& st) {
  const std::string frame = msgq::EncodeLocalMessage(1, kBody);
  for (auto _ : st) {
    std::string copy = frame;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyFrame);

void BM_ParseEnvelope(benchmark::State& st) {
  const std::string frame = msgq::EncodeLocalMessage(1, kBody);
  for (auto _ : st) benchmark::DoNotOptimize(platform::ParseJson(frame));
}
BENCHMARK(BM_ParseEnvelope);

void BM_DecodeLocalMessage(benchmark::State& st) {
  const std::string frame = msgq::EncodeLocalMessage(1, kBody);
  for (auto _ : st) benchmark::DoNotOptimize(msgq::DecodeLocalMessage(frame));
}
BENCHMARK(BM_DecodeLocalMessage);

void BM_DecodeLocalMessageWithParser(benchmark::State& st) {
  const std::string frame = msgq::EncodeLocalMessage(1, kBody);
  for (auto _ : st) benchmark::DoNotOptimize(msgq::testing::DecodeWithParser(frame));
}
BENCHMARK(BM_DecodeLocalMessageWithParser);

void BM_ForwardBody(benchmark::State& st) {
  msgq::Sn = "32_XY_0123456789ABCDEF-DISKSN", msgq::Vendor = "xy", msgq::Organization = "o",
  msgq::Pipe = "p";
  for (auto _ : st) benchmark::DoNotOptimize(report::ForwardBody(kBody));
}
BENCHMARK(BM_ForwardBody);

void BM_ForwardBodyWithDocument(benchmark::State& st) {
  msgq::Sn = "32_XY_0123456789ABCDEF-DISKSN", msgq::Vendor = "xy", msgq::Organization = "o",
  msgq::Pipe = "p";
  for (auto _ : st) benchmark::DoNotOptimize(report::testing::ForwardBodyWithDocument(kBody));
}
BENCHMARK(BM_ForwardBodyWithDocument);

void BM_LogRecord(benchmark::State& st) {
  const std::string msg = "recv msg " + kBody + "===1===4242";
  for (auto _ : st)
    benchmark::DoNotOptimize(
        log::FormatRecord(log::Level::Info, "report/socket_loop.cpp", 112, msg, 1765843200));
}
BENCHMARK(BM_LogRecord);

}  // namespace

BENCHMARK_MAIN();
