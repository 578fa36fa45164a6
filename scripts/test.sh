#!/usr/bin/env bash
# Builds the agent normally and with ASan+UBSan, starts a private RabbitMQ node
# and runs the whole test suite against both builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh build
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_WERROR=ON -DAGENT_SANITIZE=ON \
  -DAGENT_BUILD_BENCH=OFF
ninja -C build-asan

bash scripts/broker.sh start
trap 'bash scripts/broker.sh stop || true' EXIT

ninja -C build format-check
export ASAN_OPTIONS=abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build --output-on-failure --timeout 600
ctest --test-dir build-asan --output-on-failure --timeout 900
# A few seconds of each fuzz target (clang, ASan+UBSan) over the committed corpus.
bash scripts/fuzz.sh 5
