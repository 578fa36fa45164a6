#!/usr/bin/env bash
# Builds the agent normally and with ASan+UBSan, starts a private RabbitMQ node
# and runs the whole test suite against both builds, then the concurrent tests
# (connections, consumer, channel, processes) under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh build
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_WERROR=ON -DAGENT_SANITIZE=ON \
  -DAGENT_BUILD_BENCH=OFF
ninja -C build-asan
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_WERROR=ON -DAGENT_TSAN=ON \
  -DAGENT_BUILD_BENCH=OFF
ninja -C build-tsan msgq_broker_test publish_test platform_test platform_process_test

bash scripts/broker.sh start
trap 'bash scripts/broker.sh stop || true' EXIT

ninja -C build format-check
# The Debian package: build, lintian, install/upgrade/remove/purge in a throw-away root.
bash scripts/package.sh
export ASAN_OPTIONS=abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build --output-on-failure --timeout 600
ctest --test-dir build-asan --output-on-failure --timeout 900
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure --timeout 900 \
  -R '^(BrokerTest|ConsumerTest|Channel|Process)\.'
# A few seconds of each fuzz target (clang, ASan+UBSan) over the committed corpus.
bash scripts/fuzz.sh 5
