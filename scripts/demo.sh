#!/usr/bin/env bash
# Runs the agent's main job against a local broker: makes a demo working
# directory with encrypted configuration, prints the versions, runs the daemon
# (which starts and supervises the worker) for a while (default 20 s), runs a
# one-off script on the box with agentctl as an operator would, and shows the
# answer and the logs. The fleet console runs beside the box: its URL, the box
# and the task as the console keeps them are printed.
#
# Everything runs in a network, /tmp and process tree of its own
# (scripts/sandbox.sh), beside a private RabbitMQ node: a broker already
# running on this machine is neither used nor disturbed, and when the demo
# ends nothing it started is left running. Its /tmp is kept afterwards in
# /tmp/agent-demo.sandbox (working directory, logs, the node's files).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
seconds=${1:-20}
keep=/tmp/agent-demo.sandbox

if [[ ${2:-} != --inside ]]; then
  [[ -x $build/bin/agent.x86 ]] || bash "$top/scripts/setup.sh" "$build"
  rm -rf "$keep"
  rc=0
  bash "$top/scripts/sandbox.sh" --tmp "$keep" bash "$0" "$seconds" --inside || rc=$?
  echo "== done: the demo's broker, daemon and worker have stopped; its files are in $keep/agent-demo"
  exit $rc
fi

# Inside the sandbox: its private node is up on 127.0.0.1:5672 and localhost:5671.
root=/tmp/agent-demo
work=$root/agent-new

rm -rf "$root"
mkdir -p "$work/config"
cp "$build/bin/agent.x86" "$build/bin/filecipher" "$build/bin/asn" "$work/"
cp /tmp/agent-broker/tls/ca.pem "$work/config/cacert.pem"
cp /tmp/agent-broker/tls/client.cert.pem "$work/config/rmq-client.cert.pem"
cp /tmp/agent-broker/tls/client.key.pem "$work/config/rmq-client.key.pem"

plain=$(mktemp -d)
cat >"$plain/prod.yaml" <<YAML
log:
  file: $root/agent.log
  level: debug
  version: "demo-1"
  pluginDir: plugins/
  businessDir: business/
logDaemon:
  file: $root/daemon.log
  level: info
db:
  file: $root/agent.db
mq:
  protocol: amqps
  host: localhost
  port: 5671
  user: guest
  snFile: $root/sn
heart:
  time: 5
YAML
cat >"$plain/vendor.yaml" <<YAML
mq:
  passwd: guest
info:
  vendor: demo
  organization: org1
  pipe: pipe1
  mode: arm
YAML
"$work/filecipher" -m enc -i "$plain/prod.yaml" -o "$work/config/prod.yaml"
"$work/filecipher" -m enc -i "$plain/vendor.yaml" -o "$work/config/vendor.yaml"
rm -rf "$plain"  # the configuration stays encrypted at rest

echo "== $work/agent.x86 -v"
"$work/agent.x86" -v
# A one-off script for the box: agentctl zips it, serves it and waits for the answer.
printf '#!/bin/sh\necho "hello from the box, started with $1"\n' >"$root/hello.sh"

show() { python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())' "$1"; }
# The console first, so that its queue keeps the box's first reports too.
console=http://127.0.0.1:8080
echo "== agent-console at $console/ (inside the demo's network; data in $root/console-data)"
"$build/bin/agent-console" --config "$work/config/prod.yaml" --data "$root/console-data" \
  --listen 127.0.0.1:8080 >/dev/null 2>"$root/console.log" &
cpid=$!
trap 'kill "$cpid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do show "$console/api/stats" >/dev/null 2>&1 && break; sleep 0.2; done
echo "== daemon for ${seconds}s: $work/agent.x86 -D prod (it starts the worker)"
"$work/agent.x86" -D prod >/dev/null &
pid=$!
trap 'kill "$pid" "$cpid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q InitReport "$root/agent.log" 2>/dev/null && break; sleep 0.2; done
echo "== agentctl exec: the box runs the script and answers (broker settings from its own configuration)"
"$build/bin/agentctl" exec --config "$work/config/prod.yaml" --sn "$(cat "$root/sn")" \
  --script "$root/hello.sh" --param demo --serve 127.0.0.1:18080 --timeout 30 || true
sn=$(cat "$root/sn")
for _ in $(seq 50); do show "$console/api/boxes/$sn" 2>/dev/null | grep -q '"version":"[^"]' && break; sleep 0.2; done
echo "== the box as the console sees it: agentctl fleet --console $console"
"$build/bin/agentctl" fleet --console "$console" || true
echo "== $console/api/boxes/$sn"
show "$console/api/boxes/$sn" || true
echo "== agentctl tasks --console $console"
"$build/bin/agentctl" tasks --console "$console" || true
sleep "$seconds"
kill -TERM "$pid" "$cpid" 2>/dev/null || true
wait "$pid" "$cpid" 2>/dev/null || true
echo "== $root/daemon.log"
cat "$root/daemon.log"
echo "== $root/agent.log"
cat "$root/agent.log"
echo "== $root/console.log"
cat "$root/console.log"
