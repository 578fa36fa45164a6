#!/usr/bin/env bash
# Runs the agent's main job against a local broker: makes a demo working
# directory with encrypted configuration, prints the versions, runs the daemon
# (which starts and supervises the worker) for a while (default 20 s), runs a
# one-off script on the box with agentctl as an operator would, and shows the
# answer and the logs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
seconds=${1:-20}
root=/tmp/agent-demo
work=$root/agent-new

[[ -x $build/bin/agent.x86 ]] || bash "$top/scripts/setup.sh" "$build"
bash "$top/scripts/broker.sh" start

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

echo "== daemon for ${seconds}s: $work/agent.x86 -D prod (it starts the worker)"
"$work/agent.x86" -D prod >/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q InitReport "$root/agent.log" 2>/dev/null && break; sleep 0.2; done
echo "== agentctl exec: the box runs the script and answers (broker settings from its own configuration)"
"$build/bin/agentctl" exec --config "$work/config/prod.yaml" --sn "$(cat "$root/sn")" \
  --script "$root/hello.sh" --param demo --serve 127.0.0.1:18080 --timeout 30 || true
sleep "$seconds"
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
echo "== $root/daemon.log"
cat "$root/daemon.log"
echo "== $root/agent.log"
cat "$root/agent.log"
