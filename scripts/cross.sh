#!/usr/bin/env bash
# Cross-builds the agent for arm64 and armhf with Debian's cross compilers and
# runs every test binary of each under qemu-user, against the local broker.
#
#   scripts/cross.sh [setup|build|test|package|all] [arm64|armhf ...]
#
#   setup    adds the foreign architectures and installs the cross compilers,
#            the target's libraries and qemu-user-static (needs root), and
#            registers the qemu handlers with binfmt_misc (tests start the
#            built ARM programs as child processes)
#   build    configures and builds build-<arch>/ (tests on, benchmarks off)
#   test     ctest in build-<arch>/, each test binary under qemu
#   package  the Debian package for <arch> into build-deb/ (scripts/package.sh)
#   all      every step above (the default)
#   pss      indicative only: proportional set size of an idle worker of
#            build-<arch>/ (native: build/) connected to the local broker,
#            after 30 s, in a private /tmp (needs root)
#
# Build times, test results and logs go to build-<arch>/cross-*.log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

step=${1:-all}
shift || true
arches=("$@")
((${#arches[@]})) || arches=(arm64 armhf)

triplet() {
  case $1 in
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *) echo "unknown architecture $1" >&2 && exit 2 ;;
  esac
}
qemuName() { case $1 in arm64) echo qemu-aarch64 ;; armhf) echo qemu-arm ;; esac; }

sudo_=""
[[ $(id -u) -eq 0 ]] || sudo_=sudo

setup() {
  local pk=(qemu-user-static binfmt-support) a l
  # The native packages come first: their headers are shared with the targets.
  bash scripts/setup.sh --packages-only
  # libyaml-cpp-dev is not co-installable for two architectures; the toolchain
  # files use the target's runtime library with the native headers instead.
  local libs=(libfmt-dev libsqlite3-dev librabbitmq-dev libssl-dev libyaml-cpp0.7
    libzip-dev libcpp-httplib-dev libgtest-dev libgmock-dev)
  for a in "${arches[@]}"; do
    $sudo_ dpkg --add-architecture "$a"
    pk+=("crossbuild-essential-$a")
    for l in "${libs[@]}"; do pk+=("$l:$a"); done
  done
  export DEBIAN_FRONTEND=noninteractive
  $sudo_ apt-get update -q
  nice -n 19 $sudo_ apt-get install -y -q --no-install-recommends "${pk[@]}"
  binfmt
}

binfmt() {
  local a
  if [[ ! -e /proc/sys/fs/binfmt_misc/register ]]; then
    $sudo_ mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  for a in "${arches[@]}"; do
    $sudo_ update-binfmts --enable "$(qemuName "$a")" >/dev/null
    grep -qx enabled "/proc/sys/fs/binfmt_misc/$(qemuName "$a")" ||
      { echo "binfmt handler $(qemuName "$a") is not enabled" >&2 && exit 1; }
    openBinary "$(qemuName "$a")"
  done
}

# Some tests start programs through a close-on-exec descriptor (fexecve): the
# emulator can open those only if the kernel hands it the open file ("O").
openBinary() {
  local f=/proc/sys/fs/binfmt_misc/$1 interp magic mask flags
  flags=$(awk '/^flags:/ {print $2}' "$f")
  [[ $flags == *O* ]] && return 0
  interp=$(awk '/^interpreter/ {print $2}' "$f")
  magic=$(awk '/^magic/ {print $2}' "$f" | sed 's/../\\x&/g')
  mask=$(awk '/^mask/ {print $2}' "$f" | sed 's/../\\x&/g')
  echo -1 | $sudo_ tee "$f" >/dev/null
  echo ":$1:M:0:$magic:$mask:$interp:${flags}O" | $sudo_ tee /proc/sys/fs/binfmt_misc/register >/dev/null
}

# CCACHE_DISABLE=1 gives the time of a build from nothing.
useCcache() { command -v ccache >/dev/null && [[ -z ${CCACHE_DISABLE:-} ]]; }

build() {
  local a=$1 dir=build-$1 t0 t1
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_WERROR=ON \
    -DAGENT_BUILD_BENCH=OFF -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/$(triplet "$a").cmake" \
    $(useCcache && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
  t0=$(date +%s)
  nice -n 19 ninja -C "$dir" >"$dir/cross-build.log" 2>&1 || { tail -50 "$dir/cross-build.log" && exit 1; }
  t1=$(date +%s)
  echo "$a: built in $((t1 - t0)) s (ccache: $(useCcache && echo on || echo off))" |
    tee "$dir/cross-build-time.log"
  file "$dir/bin/agent.x86"
}

runTests() {
  local a=$1 dir=build-$1
  binfmt
  # Each architecture's run gets its own loopback network, /tmp and broker,
  # so runs can go side by side without seeing each other's messages.
  # Emulated code runs 5-20 times slower: allow longer per test.
  unshare --net --mount --fork bash -c '
    set -e
    ip link set lo up
    mount -t tmpfs tmpfs /tmp
    bash scripts/broker.sh start >/dev/null
    trap "bash scripts/broker.sh stop >/dev/null 2>&1 || true" EXIT
    ASAN_OPTIONS= nice -n 10 ctest --test-dir "$1" --output-on-failure --timeout 1800' \
    _ "$dir" >"$dir/cross-test.log" 2>&1 && rc=0 || rc=$?
  grep -E 'tests passed|tests failed|^\s+[0-9]+ - ' "$dir/cross-test.log" | sed "s/^/$a: /"
  return $rc
}

idlePss() {
  local a=$1 dir=build-$1 w
  [[ $a == "$(dpkg --print-architecture)" ]] && dir=build
  [[ -x $dir/bin/agent.x86 ]] || { echo "$a: no $dir/bin/agent.x86" >&2 && return 1; }
  w=$(mktemp -d -p "$top/$dir" pss.XXXXXX)  # not in /tmp, which the run hides
  mkdir -p "$w/agent/config"
  cp "$dir/bin/agent.x86" "$dir/bin/filecipher" "$w/agent/"
  printf '%s\n' 'log:' "  file: $w/agent.log" '  level: info' '  version: pss' '  pluginDir: plugins/' \
    '  businessDir: businesses/' 'logDaemon:' "  file: $w/daemon.log" '  level: info' 'db:' "  file: $w/agent.db" \
    'mq:' '  protocol: amqp' '  host: 127.0.0.1' '  port: 5672' '  user: guest' '  passwd: guest' \
    "  snFile: $w/sn" 'info:' "  vendor: pss$a" '  organization: o' '  pipe: p' '  mode: m' 'heart:' '  time: 60' \
    >"$w/prod.plain"
  "$w/agent/filecipher" -m enc -i "$w/prod.plain" -o "$w/agent/config/prod.yaml"
  bash scripts/broker.sh start >/dev/null
  # The worker's sockets live at fixed paths in /tmp: give it its own.
  unshare --mount --fork bash -c '
    mount -t tmpfs tmpfs /tmp
    "$1/agent/agent.x86" -B prod & pid=$!
    sleep 30
    kb=$(awk "/^Pss:/ {print \$2}" /proc/$pid/smaps_rollup)
    kill $pid; wait $pid || true
    echo "$2: idle worker PSS after 30 s: $kb kB"' _ "$w" "$a"
  grep '"level":"error"' "$w/agent.log" | sed 's/.*"msg":"\([^"]*\)".*/\1/; s/^/'"$a"': worker error: /' || true
  rm -rf "$w"
}

rc=0
case $step in
  setup) setup ;;
  build) for a in "${arches[@]}"; do build "$a"; done ;;
  test)
    # Side by side: most of a run is waiting on timers and the broker.
    pids=()
    for a in "${arches[@]}"; do
      runTests "$a" &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || rc=1; done
    ;;
  package) for a in "${arches[@]}"; do bash scripts/package.sh "$a"; done ;;
  pss) for a in "${arches[@]}"; do idlePss "$a"; done ;;
  all)
    setup
    for a in "${arches[@]}"; do
      build "$a"
      runTests "$a" || rc=1
      bash scripts/package.sh "$a"
    done
    ;;
  *) sed -n "2,19p" "$0" && exit 2 ;;
esac
exit $rc
