#!/usr/bin/env bash
# Runs a command beside a private RabbitMQ node, in a network of its own
# (loopback only), a /tmp of its own and a process tree of its own:
#
#   scripts/sandbox.sh [--tmp DIR] [--no-broker] [--] command [args...]
#
# Nothing on the machine's own network or /tmp is touched, so a broker that
# already listens on 5672/5671 (a node started by hand, the distribution's
# service) is neither stopped nor seen, and runs never collide. /tmp is an
# empty tmpfs, or DIR (created, kept afterwards) with --tmp. When the command
# ends, however it ends, the node and every process started inside are gone:
# the sandbox's first process ends and the kernel ends the rest of its tree.
# Exits with the command's status.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

tmpDir=""
broker=1
while (($#)); do
  case $1 in
    --tmp)
      tmpDir=$(realpath -m "$2")
      shift 2
      ;;
    --no-broker)
      broker=0
      shift
      ;;
    -h | --help)
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
      exit 0
      ;;
    --)
      shift
      break
      ;;
    *) break ;;
  esac
done
(($#)) || {
  echo "usage: $0 [--tmp DIR] [--no-broker] [--] command [args...]" >&2
  exit 2
}
[[ -z $tmpDir ]] || mkdir -p "$tmpDir"

# Without root, a user namespace gives the rights the mounts need.
userns=()
[[ $(id -u) -eq 0 ]] || userns=(--map-root-user)

exec unshare "${userns[@]}" --net --mount --pid --fork --mount-proc --propagation private \
  bash -c '
    set -euo pipefail
    top=$1 tmpDir=$2 broker=$3
    shift 3
    ip link set lo up
    # A checkout (and so its builds and this script) that lives under /tmp
    # stays where it is: held open, then bound back over the new /tmp.
    exec 9<"$top"
    if [[ -n $tmpDir ]]; then mount --bind "$tmpDir" /tmp; else mount -t tmpfs -o mode=1777 tmpfs /tmp; fi
    if [[ $top == /tmp/* ]]; then
      mkdir -p "$top"
      mount --no-canonicalize --bind /proc/self/fd/9 "$top"
    fi
    exec 9<&-
    # No graceful stop at the end: the node dies with the sandbox.
    if ((broker)); then bash "$top/scripts/broker.sh" start >/dev/null; fi
    rc=0
    "$@" || rc=$?
    exit $rc' _ "$top" "$tmpDir" "$broker" "$@"
