#!/usr/bin/env bash
# Builds the agent normally and with ASan+UBSan, then runs the whole test suite
# against both builds, and the concurrent tests (connections, consumer,
# channel, processes) under ThreadSanitizer. The tests and their private
# RabbitMQ node run in a network, /tmp and process tree of their own
# (scripts/sandbox.sh): a broker already running on this machine is neither
# used nor disturbed, and nothing is left running afterwards.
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

ninja -C build format-check
# The Debian package: build, lintian, install/upgrade/remove/purge in a throw-away root.
bash scripts/package.sh

# Whatever listens on the machine's broker ports before the run must still be
# there, the same process, afterwards.
listeners() { ss -Hltnp 'sport = :5672 or sport = :5671' 2>/dev/null | awk '{print $4, $6}' | sort; }
before=$(listeners)

# The test that stops and restarts the broker may run: the node is the sandbox's own.
export AGENT_TEST_BROKER_RESTART=1
export ASAN_OPTIONS=abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/sandbox.sh bash -euc '
  ctest --test-dir build --output-on-failure --timeout 600
  ctest --test-dir build-asan --output-on-failure --timeout 900
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure --timeout 900 \
    -R "^(BrokerTest|ConsumerTest|Channel|Process)\."'

# The small fleet: real boxes (daemon and worker each) through the whole
# sequence, on one node and then on a three-node cluster, each run in
# namespaces of its own. It needs root for them.
if ((EUID == 0)); then
  bash scripts/fleet_check.sh "$top/build"
else
  echo "the small fleet is skipped: it needs root" >&2
fi

after=$(listeners)
if [[ $before != "$after" ]]; then
  printf 'the machine'\''s broker ports changed during the run:\nbefore:\n%s\nafter:\n%s\n' \
    "$before" "$after" >&2
  exit 1
fi
[[ -z $before ]] || echo "left alone on the machine's broker ports: $before"

# A few seconds of each fuzz target (clang, ASan+UBSan) over the committed corpus.
bash scripts/fuzz.sh 5
