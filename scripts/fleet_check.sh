#!/usr/bin/env bash
# The small fleet for CI: 10 boxes on one node, then 6 boxes on a three-node
# cluster, each through the whole sequence of scripts/fleet.sh (short steady
# state, 5-s heartbeats). A run passes when every box registered, answered
# the three group tasks and came back after the restart, with no task lost
# or run twice, and the console saw every box online and kept every outcome
# of the tasks. Timings are printed, never asserted.
#
#   scripts/fleet_check.sh [BUILD_DIR]   (default build-fleet; any build with
#                                         agent, filecipher, agentctl,
#                                         agent-console and fleet_box does)
# Needs root.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-fleet}
passed=0 failed=0

check() { # name, fleet.sh arguments...
  local name=$1 out
  shift
  echo "fleet_check: $name" >&2
  out=$(bash "$ROOT/scripts/fleet.sh" "$@" --rate 5 --steady 20 --heart 5 --build "$BUILD" \
    --dir "$BUILD/run-$name" | tail -n 1)
  echo "$out"
  if /usr/bin/python3 -c '
import json, sys
f = json.loads(sys.argv[1])
n = f["boxes"]
bad = [k for k, ok in [
    ("registered", f["registered"] == n),
    ("group task answered", f["group_task"]["answered"] == n),
    ("back after the restart", f["restart"]["back"] == n),
    ("none lost", f["restart"]["lost"] == 0),
    ("none run twice", f["restart"]["duplicated"] == 0),
    ("third task answered", f["third_task_answered"] == n),
    ("every box online in the console", f["console"]["online"] == n),
    ("every outcome on the console task pages",
     f["console"]["task1"]["kept"] == n and f["console"]["task3_kept"] == n)] if not ok]
for k in bad:
    print("fleet_check: failed:", k, file=sys.stderr)
sys.exit(1 if bad else 0)' "$out" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
}

check one-node --boxes 10
check cluster --boxes 6 --cluster 3
echo "fleet: $passed passed, $failed failed"
((failed == 0))
