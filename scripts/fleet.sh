#!/usr/bin/env bash
# A fleet of real boxes on this machine against a private broker (or a
# three-node cluster), through one timed sequence; ends with one JSON line of
# figures on standard output (progress on standard error).
#
#   scripts/fleet.sh --boxes N [--cluster 3] [--rate R] [--steady SECONDS]
#                    [--spread S] [--heart SECONDS] [--dir DIR] [--build DIR]
#
# Each box is `agent.x86 -D prod` (daemon and worker) in its own working
# directory with its own serial number, database and encrypted configuration,
# in its own PID namespace with a private /tmp; the executable is one stripped
# Release file hard-linked into every box. Boxes speak TLS to the node given
# by their mq.port (spread evenly over the nodes of a cluster).
#
# The sequence: boxes started at R a second until every initial report is in;
# a steady state of SECONDS (heartbeats/s, broker memory, PSS, threads and
# CPU per box); a group task through agentctl; one node killed (-9) and
# started again, a second group task queued as soon as it is up (time until
# every box consumes again, tasks lost, run twice, peak new connections a
# second, the broker's peak memory and CPU); a third group task.
# agent-console runs beside the first node throughout: how late it first sees
# each box, its intake lag, its CPU per box, and each group task's outcomes
# as its task page holds them.
#
# The whole run lives in its own network (loopback only), PID and mount
# namespaces: whatever it started ends with it, however it ends. Needs root.
# Working directories stay in DIR (default build-fleet/run) until the next run;
# the three programs are brought up to date in the build (default build-fleet,
# Release) first.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BOXES=10 CLUSTER=1 RATE=5 STEADY=180 SPREAD=0 HEART=60
RUN=$ROOT/build-fleet/run BUILD=$ROOT/build-fleet
INNER=0
args=("$@")
while (($#)); do
  case $1 in
    --boxes) BOXES=$2 && shift ;;
    --cluster) CLUSTER=$2 && shift ;;
    --rate) RATE=$2 && shift ;;
    --steady) STEADY=$2 && shift ;;
    --spread) SPREAD=$2 && shift ;;
    --heart) HEART=$2 && shift ;;
    --dir) RUN=$(realpath -m "$2") && shift ;;
    --build) BUILD=$(realpath -m "$2") && shift ;;
    --inner) INNER=1 ;;
    *) echo "usage: $0 --boxes N [--cluster 3] [--rate R] [--steady S] [--spread S] [--heart S] [--dir DIR] [--build DIR]" >&2 && exit 2 ;;
  esac
  shift
done
[[ $BOXES =~ ^[0-9]+$ && $BOXES -ge 1 ]] || { echo "--boxes wants a positive number" >&2 && exit 2; }
[[ $CLUSTER == 1 || $CLUSTER == 3 ]] || { echo "--cluster is 1 or 3" >&2 && exit 2; }
# The run directory is emptied at every start.
[[ $RUN != / && $RUN != "$ROOT" && $RUN != "$HOME" ]] || { echo "--dir $RUN is not a run directory" >&2 && exit 2; }

say() { echo "fleet: $(date +%T) $*" >&2; }

if ((!INNER)); then
  # Every thread takes a process id: about 12 a box (the daemon's and the
  # worker's threads), and the brokers' own.
  need=$((BOXES * 20 + 4000)) pidMax=$(cat /proc/sys/kernel/pid_max)
  if ((need > pidMax)); then
    echo "$BOXES boxes take about $need process ids and kernel.pid_max is $pidMax:" \
      "raise it first (sysctl -w kernel.pid_max=$((need * 2)))" >&2
    exit 2
  fi
  # The stripped Release executable every box links to.
  if [[ ! -f $BUILD/build.ninja ]]; then
    say "configuring a Release build in $BUILD"
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
  fi
  nice ninja -C "$BUILD" agent filecipher agentctl agent-console fleet_box >/dev/null
  mkdir -p "$RUN"
  # The run's first process ignores signals from outside its namespace, and
  # unshare ignores INT and TERM: a signal here (or this shell's death, by
  # any means) kills unshare, and with it the namespace and all it holds.
  setpriv --pdeathsig KILL unshare --net --pid --mount --fork --kill-child --mount-proc \
    bash "${BASH_SOURCE[0]}" "${args[@]}" --inner &
  child=$!
  trap 'kill -KILL $child 2>/dev/null; exit 130' INT TERM HUP
  wait $child
  exit
fi

# ---- inside: PID 1 of the run's namespace -----------------------------------
ip link set lo up
# What lives under /tmp (a checkout cloned there, its build, the run
# directory) stays where it is: held open, then bound back over the new /tmp.
keep=() fds=()
for d in "$ROOT" "$BUILD" "$RUN"; do
  [[ $d == /tmp/* ]] || continue
  for k in "${keep[@]}"; do [[ $d == "$k" || $d == "$k"/* ]] && continue 2; done
  exec {fd}<"$d"
  keep+=("$d") fds+=("$fd")
done
mount -t tmpfs tmpfs /tmp
for i in "${!keep[@]}"; do
  mkdir -p "${keep[$i]}"
  mount --no-canonicalize --bind "/proc/self/fd/${fds[$i]}" "${keep[$i]}"
  exec {fds[$i]}<&-
done
PY=/usr/bin/python3
WATCH="$ROOT/bench/fleet/fleet_watch.py"
CTL=$BUILD/bin/agentctl
HZ=$(getconf CLK_TCK)
now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc -l | xargs printf '%.1f'; }

# Emptied, not removed: it may be a mount point.
find "$RUN" -mindepth 1 -delete
mkdir -p "$RUN/boxes"
strip -o "$RUN/agent.x86" "$BUILD/bin/agent.x86"

# ---- brokers ----------------------------------------------------------------
PORTS=() DIRS=()
for ((i = 0; i < CLUSTER; i++)); do
  PORTS+=($((5672 + 10 * i)))
  DIRS+=("$RUN/broker$((i + 1))")
done
nodeName() { if (($1 == 5672)); then echo agenttest@localhost; else echo "agenttest$1@localhost"; fi; }
bctl() { bash "$ROOT/scripts/broker.sh" ctl "${DIRS[$1]}" -- "${@:2}"; }
startNode() { bash "$ROOT/scripts/broker.sh" start "${DIRS[$1]}" "${PORTS[$1]}" >/dev/null; }

say "starting $CLUSTER broker node(s)"
startNode 0
for ((i = 1; i < CLUSTER; i++)); do
  # One cookie and one CA for the whole cluster.
  mkdir -p "${DIRS[$i]}"
  cp -a "${DIRS[0]}/tls" "${DIRS[$i]}/"
  cp -a "${DIRS[0]}/.erlang.cookie" "${DIRS[$i]}/"
  startNode "$i" &
done
wait
for ((i = 1; i < CLUSTER; i++)); do
  bctl "$i" -q stop_app >/dev/null
  bctl "$i" -q join_cluster "$(nodeName "${PORTS[0]}")" >/dev/null
  bctl "$i" -q start_app >/dev/null
done
TLS=${DIRS[0]}/tls
BROKER=amqp://guest:guest@127.0.0.1:${PORTS[0]}/

# Erlang's own count of the memory it holds, summed over the nodes.
brokerKb() {
  local total=0 i b
  for ((i = 0; i < CLUSTER; i++)); do
    b=$(bctl "$i" -q eval 'erlang:memory(total).' 2>/dev/null | tr -dc 0-9)
    total=$((total + ${b:-0}))
  done
  echo $((total / 1024))
}
beamPid() { cat "${DIRS[$1]}/node.pid" 2>/dev/null || true; }

$PY "$WATCH" watch "$RUN/watch.log" "${PORTS[@]}" 2>"$RUN/watch.err" &
for _ in $(seq 100); do
  bctl 0 -q list_queues name 2>/dev/null | grep -qx fleet.watch && break
  sleep 0.3
done
BROKER_BASE_KB=$(brokerKb)

# The console, on the plain port of the first node.
CONSOLE_AT=127.0.0.1:18170
CONSOLE=http://$CONSOLE_AT
"$BUILD/bin/agent-console" --broker "$BROKER" --data "$RUN/console" --listen "$CONSOLE_AT" \
  --offline-after $((HEART * 3)) >"$RUN/console.log" 2>&1 &
cview() { # what it asks; -1s when the console does not answer
  local fail
  case $1 in boxes) fail="-1 -1" ;; task) fail="-1 -1 -1 -1" ;; *) fail=-1 ;; esac
  $PY "$WATCH" console "$CONSOLE" "$@" 2>>"$RUN/console.err" || echo "$fail"
}
for _ in $(seq 100); do
  bctl 0 -q list_queues name 2>/dev/null | grep -qx agent.console && break
  sleep 0.3
done

# ---- boxes ------------------------------------------------------------------
cat >"$RUN/vendor.plain" <<EOF
info:
  vendor: fleetvendor
  organization: fleetorg
  pipe: fleetpipe
  mode: fleetmode
EOF
GROUP=fleetmode
"$BUILD/bin/filecipher" -m enc -i "$RUN/vendor.plain" -o "$RUN/vendor.yaml" >/dev/null

makeBox() { # index
  local b=$RUN/boxes/$1 port=$((${PORTS[$(($1 % CLUSTER))]} - 1))
  mkdir -p "$b/work/config"
  ln "$RUN/agent.x86" "$b/work/agent.x86"
  cp "$TLS/ca.pem" "$b/work/config/cacert.pem"
  cp "$TLS/client.cert.pem" "$b/work/config/rmq-client.cert.pem"
  cp "$TLS/client.key.pem" "$b/work/config/rmq-client.key.pem"
  cp "$RUN/vendor.yaml" "$b/work/config/vendor.yaml"
  cat >"$b/prod.plain" <<EOF
log:
  file: "$b/agent.log"
  level: info
  version: "fleet"
  pluginDir: plugins/
  businessDir: businesses/
logDaemon:
  file: "$b/daemon.log"
  level: info
db:
  file: "$b/agent.db"
mq:
  protocol: amqps
  host: localhost
  port: $port
  user: guest
  passwd: guest
  snFile: "$b/sn"
  reconnectSpread: $SPREAD
heart:
  time: $HEART
EOF
  "$BUILD/bin/filecipher" -m enc -i "$b/prod.plain" -o "$b/work/config/prod.yaml" >/dev/null
  rm "$b/prod.plain"
}

startBox() { # index: own PID namespace, own /tmp, the daemon as its first process
  "$BUILD/bench/fleet/fleet_box" "$RUN/boxes/$1/work" "$RUN" \
    >"$RUN/boxes/$1/daemon.out" 2>&1 </dev/null
}

# CPU ticks, PSS kB, threads and count of the processes named.
procs() { $PY "$WATCH" procs "$@"; }
cpuTicks() { procs "$@" | cut -d' ' -f1; }
# The machine's busy ticks (all but idle and iowait), summed over its cores.
busyTicks() { awk '/^cpu /{print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }

say "making $BOXES boxes"
for ((i = 0; i < BOXES; i++)); do makeBox "$i"; done

say "starting $BOXES boxes at $RATE/s"
# Where the starts' CPU goes: the boxes, the broker, the rest of the machine.
SB0=$(cpuTicks agent.x86) SR0=$(cpuTicks beam.smp) SM0=$(busyTicks)
T_START=$EPOCHREALTIME
T_START_US=${T_START/./}
for ((i = 0; i < BOXES; i++)); do
  startBox "$i"
  # Against the clock: the loop's own cost does not lower the rate. In whole
  # microseconds with the shell's own clock, so that the pacing costs no
  # process of its own beside each box.
  pause=$((T_START_US + (i + 1) * 1000000 / RATE - ${EPOCHREALTIME/./}))
  if ((pause > 0)); then
    printf -v pause '%d.%06d' $((pause / 1000000)) $((pause % 1000000))
    sleep "$pause"
  fi
done
registered() { $PY "$WATCH" count "$RUN/watch.log" init; }
deadline=$(($(date +%s) + BOXES / RATE + 180))
while (($(registered) < BOXES && $(date +%s) < deadline)); do sleep 1; done
REGISTERED=$(registered)
SB1=$(cpuTicks agent.x86) SR1=$(cpuTicks beam.smp) SM1=$(busyTicks)
START_S=-1
((REGISTERED == 0)) ||
  START_S=$(echo "$($PY "$WATCH" last "$RUN/watch.log" init) - $T_START" | bc -l | xargs printf '%.1f')
startMs() { echo "$1 * 1000 / $HZ / $((REGISTERED > 0 ? REGISTERED : 1))" | bc -l | xargs printf '%.0f'; }
START_BOX_MS=$(startMs $((SB1 - SB0)))
START_BROKER_MS=$(startMs $((SR1 - SR0)))
START_REST_MS=$(startMs $((SM1 - SM0 - (SB1 - SB0) - (SR1 - SR0))))
say "registered $REGISTERED of $BOXES in ${START_S}s; CPU a start ${START_BOX_MS} ms in the box, ${START_BROKER_MS} ms in the broker, ${START_REST_MS} ms elsewhere"
# Every box in the console within one heartbeat period of its registration.
deadline=$(($(date +%s) + HEART + 5))
while :; do
  read -r C_ONLINE C_LATE < <(cview boxes "$RUN/watch.log")
  ((C_ONLINE >= REGISTERED || $(date +%s) >= deadline)) && break
  sleep 1
done
say "console: $C_ONLINE online, the latest first seen ${C_LATE}s after its report"

# ---- steady state -----------------------------------------------------------
say "steady state for ${STEADY}s"
S0=$(now)
C0=$(cpuTicks agent.x86) R0=$(cpuTicks beam.smp) K0=$(cpuTicks agent-console)
C_LAG=0
# The console measures its lag once every 5 s: asking more often reads the same figure.
while (($(echo "$(now) < $S0 + $STEADY" | bc -l))); do
  sleep 5
  lag=$(cview lag)
  if (($(echo "$lag > $C_LAG" | bc -l))); then C_LAG=$lag; fi
done
S1=$(now)
K1=$(cpuTicks agent-console)
read -r _ C_PSS _ _ < <(procs agent-console)
C_CPU_PCT=$(echo "($K1 - $K0) * 100 / $HZ / ($S1 - $S0) / $BOXES" | bc -l | xargs printf '%.4f')
read -r C1 PSS THREADS PROCS < <(procs agent.x86)
R1=$(cpuTicks beam.smp)
HEARTS=$($PY "$WATCH" count "$RUN/watch.log" heart "$S0" "$S1")
HB_PER_S=$(echo "$HEARTS / ($S1 - $S0)" | bc -l | xargs printf '%.2f')
CPU_PCT=$(echo "($C1 - $C0) * 100 / $HZ / ($S1 - $S0) / $BOXES" | bc -l | xargs printf '%.3f')
BROKER_CPU_PCT=$(echo "($R1 - $R0) * 100 / $HZ / ($S1 - $S0)" | bc -l | xargs printf '%.1f')
PSS_BOX=$((PSS / BOXES))
THREADS_BOX=$(echo "$THREADS / $BOXES" | bc -l | xargs printf '%.1f')
# Every thread takes a process id, and nothing waits beside a box.
PIDS_BOX=$THREADS_BOX
BROKER_BOX=$((($(brokerKb) - BROKER_BASE_KB) / BOXES))
say "heartbeats ${HB_PER_S}/s, PSS ${PSS_BOX} kB/box ($PROCS processes), threads ${THREADS_BOX}/box, pids ${PIDS_BOX}/box, CPU ${CPU_PCT}%/box, broker ${BROKER_BOX} kB/box and ${BROKER_CPU_PCT}% CPU"
say "console: CPU ${C_CPU_PCT}%/box, intake lag at most ${C_LAG}s, PSS ${C_PSS} kB"

# ---- group tasks ------------------------------------------------------------
printf '#!/bin/sh\necho ok\n' >"$RUN/task.sh"
chmod +x "$RUN/task.sh"
SERVE_PORT=18080
# The boxes are named, so agentctl stops serving the script once each has
# answered rather than at the end of the task's lifetime.
for f in "$RUN"/boxes/*/sn; do if [[ -s $f ]]; then printf '%s\n' "$(<"$f")"; fi; done >"$RUN/serials.txt"
groupTask() { # name timeout: agentctl's JSON lines in $RUN/<name>.json, its CPU in <name>.cpu
  local TIMEFORMAT='%U %S'
  { time "$CTL" exec --broker "$BROKER" --group "$GROUP" --expect-file "$RUN/serials.txt" --json \
    --timeout "$2" --script "$RUN/task.sh" --serve "127.0.0.1:$SERVE_PORT" \
    >"$RUN/$1.json" 2>"$RUN/$1.err" || true; } 2>"$RUN/$1.cpu"
  SERVE_PORT=$((SERVE_PORT + 1))
}
taskId() { $PY -c 'import json,sys
for l in open(sys.argv[1]):
    try: o = json.loads(l)
    except ValueError: continue
    if "taskId" in o: print(o["taskId"]); break' "$RUN/$1.json"; }

say "group task 1"
# Where a group task's CPU goes: the boxes, the broker, and the rest of the
# machine (agentctl, its file server, the watcher); the console apart.
B0=$(cpuTicks agent.x86) R0=$(cpuTicks beam.smp) K0=$(cpuTicks agent-console) M0=$(busyTicks) G0=$(now)
groupTask task1 300
B1=$(cpuTicks agent.x86) R1=$(cpuTicks beam.smp) K1=$(cpuTicks agent-console) M1=$(busyTicks) G1=$(now)
read -r ANS1 P50 P99 PMAX < <($PY "$WATCH" latency "$RUN/task1.json")
ms() { echo "$1 * 1000 / $HZ / $BOXES" | bc -l | xargs printf '%.1f'; }
TASK_BOX_MS=$(ms $((B1 - B0)))
TASK_BROKER_MS=$(ms $((R1 - R0)))
TASK_CONSOLE_MS=$(ms $((K1 - K0)))
# agentctl's own user + system seconds, per box answered.
TASK_CTL_MS=$(awk -v n="$ANS1" '{printf "%.2f", ($1 + $2) * 1000 / (n > 0 ? n : 1)}' "$RUN/task1.cpu")
TASK_REST_MS=$(ms $((M1 - M0 - (B1 - B0) - (R1 - R0) - (K1 - K0))))
TASK_BUSY=$(echo "($M1 - $M0) * 100 / $HZ / ($G1 - $G0) / $(nproc)" | bc -l | xargs printf '%.0f')
say "task 1: $ANS1 answered, p50 ${P50}s p99 ${P99}s max ${PMAX}s; CPU a box ${TASK_BOX_MS} ms in the box, ${TASK_BROKER_MS} ms in the broker, ${TASK_CONSOLE_MS} ms in the console, ${TASK_REST_MS} ms elsewhere (agentctl ${TASK_CTL_MS} ms); machine ${TASK_BUSY}% busy"

# ---- restart ----------------------------------------------------------------
K=$((CLUSTER - 1)) # the node killed: the last (the watcher and agentctl use the first)
ONNODE=$(((BOXES + CLUSTER - 1 - K) / CLUSTER))
say "killing node $((K + 1)) ($ONNODE boxes on it)"
KILL_MS=$(($(date +%s%3N)))
kill -9 "$(beamPid "$K")"
while kill -0 "$(beamPid "$K")" 2>/dev/null; do sleep 0.1; done
startNode "$K"
T_UP=$(now)
say "node $((K + 1)) up again; second group task queued"
# Long enough for a box whose first reconnect failed (the 3-minute wait).
groupTask task2 $((420 + ${SPREAD%.*})) &
TASK2=$!

# Until every box's queue has its consumer again; the broker's memory and
# CPU sampled meanwhile.
consuming() { $PY "$WATCH" consuming "${PORTS[0]}" "$RUN/serials.txt" 2>>"$RUN/watch.err" || echo 0; }
PEAK_RSS=0 PEAK_CPU=0 BACK=0 BACK_S=-1
deadline=$(($(date +%s) + 240 + ${SPREAD%.*}))
prev=$(awk '{print $14 + $15}' "/proc/$(beamPid "$K")/stat" 2>/dev/null || echo 0)
tprev=$(now)
while (($(date +%s) < deadline)); do
  sleep 1
  bp=$(beamPid "$K")
  rss=$(awk '/^VmRSS:/{print $2}' "/proc/$bp/status" 2>/dev/null || echo 0)
  cur=$(awk '{print $14 + $15}' "/proc/$bp/stat" 2>/dev/null || echo 0)
  t=$(now)
  # Percent of one core over the interval (which includes the consumer poll).
  cpu=$(echo "($cur - $prev) * 100 / $HZ / ($t - $tprev)" | bc -l | xargs printf '%.0f')
  prev=$cur tprev=$t
  ((rss > PEAK_RSS)) && PEAK_RSS=$rss
  ((cpu > PEAK_CPU)) && PEAK_CPU=$cpu
  BACK=$(consuming)
  if ((BACK >= BOXES)); then
    BACK_S=$(elapsed "$T_UP")
    break
  fi
done
wait "$TASK2" || true
ID2=$(taskId task2)
read -r ANS2 _ _ _ < <($PY "$WATCH" latency "$RUN/task2.json")
# Lost: boxes whose result never reached the broker, whatever agentctl saw.
sleep 2
LOST=$((BOXES - $($PY "$WATCH" answered "$RUN/watch.log" "${ID2:-none}")))
DUP=$($PY "$WATCH" dups "$RUN/watch.log" "${ID2:-none}")
PEAK_CONN=$(bctl 0 -q list_connections ssl connected_at 2>/dev/null | $PY "$WATCH" peak "$KILL_MS")
say "restart: $BACK back after ${BACK_S}s, task 2 answered by $ANS2 ($LOST lost, $DUP twice), peak $PEAK_CONN connections/s, broker peak ${PEAK_RSS} kB RSS, ${PEAK_CPU}% CPU"

say "group task 3"
groupTask task3 300
read -r ANS3 _ _ _ < <($PY "$WATCH" latency "$RUN/task3.json")
say "task 3: $ANS3 answered"

# What the console's task pages hold: the outcomes it kept of each group task.
consoleTask() { # name answered
  local id out deadline=$(($(date +%s) + 30))
  id=$(taskId "$1")
  while :; do
    out=$(cview task "${id:-none}")
    read -r _ _ _ kept <<<"$out"
    ((kept >= $2 || $(date +%s) >= deadline)) && break
    sleep 1
  done
  echo "$out"
}
read -r C1_OK C1_FAILED C1_NOANSWER C1_KEPT < <(consoleTask task1 "$ANS1")
read -r _ _ _ C3_KEPT < <(consoleTask task3 "$ANS3")
say "console: task 1 ok $C1_OK failed $C1_FAILED no answer $C1_NOANSWER ($C1_KEPT outcomes), task 3 $C3_KEPT outcomes"

cat <<EOF
{"boxes":$BOXES,"registered":$REGISTERED,"start_seconds":$START_S,"start_cpu_ms":{"box":$START_BOX_MS,"broker":$START_BROKER_MS,"rest":$START_REST_MS},"pss_kb_per_box":$PSS_BOX,"threads_per_box":$THREADS_BOX,"pids_per_box":$PIDS_BOX,"cpu_per_box_pct":$CPU_PCT,"broker_kb_per_box":$BROKER_BOX,"broker_cpu_pct":$BROKER_CPU_PCT,"heartbeats_per_s":$HB_PER_S,"group_task":{"answered":$ANS1,"p50_s":$P50,"p99_s":$P99,"max_s":$PMAX,"cpu_ms_box":$TASK_BOX_MS,"cpu_ms_broker_per_box":$TASK_BROKER_MS,"cpu_ms_rest_per_box":$TASK_REST_MS,"cpu_ms_agentctl_per_box":$TASK_CTL_MS,"machine_busy_pct":$TASK_BUSY},"restart":{"back":$BACK,"seconds":$BACK_S,"lost":$LOST,"duplicated":$DUP,"peak_connections_per_s":$PEAK_CONN,"broker_peak_rss_kb":$PEAK_RSS,"broker_peak_cpu_pct":$PEAK_CPU,"spread_s":$SPREAD},"third_task_answered":$ANS3,"console":{"online":$C_ONLINE,"first_seen_late_s":$C_LATE,"intake_lag_max_s":$C_LAG,"cpu_per_box_pct":$C_CPU_PCT,"pss_kb":$C_PSS,"task_cpu_ms_per_box":$TASK_CONSOLE_MS,"task1":{"ok":$C1_OK,"failed":$C1_FAILED,"noAnswer":$C1_NOANSWER,"kept":$C1_KEPT},"task3_kept":$C3_KEPT},"cluster":$CLUSTER}
EOF
