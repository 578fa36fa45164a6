#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) in build-fuzz/ and runs
# each for the given number of seconds (default 120), niced.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   targets: task_message local_message report_body yaml
#                                           unzip asn_table
# Seeds come from fuzz/corpus/<target>/ (committed reproducers included); what
# a run learns goes to build-fuzz/corpus/<target>/, crashes to
# build-fuzz/findings/<target>/. Exits 1 when any target found something.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-120}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(task_message local_message report_body yaml unzip asn_table)
build=$top/build-fuzz

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DAGENT_FUZZ=ON -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF \
  "${launcher[@]}" >/dev/null
nice ninja -C "$build" "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
printf '%-14s %12s %10s %8s\n' target executions corpus findings
for t in "${targets[@]}"; do
  work=$build/corpus/$t
  found=$build/findings/$t
  mkdir -p "$work" "$found"
  log=$build/fuzz-$t.log
  # The input limit is the local message limit: larger inputs are cut anyway.
  rc=0
  nice "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=81920 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$found/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  findings=$(find "$found" -type f | wc -l)
  printf '%-14s %12s %10s %8s\n' "$t" "${execs:-?}" "$(find "$work" -type f | wc -l)" "$findings"
  if ((rc != 0 || findings != 0)); then
    status=1
    echo "fuzz_$t: exit status $rc; see $log" >&2
    tail -40 "$log" >&2
  fi
done
exit $status
