#!/usr/bin/env bash
# Runs the agent's main job against a local broker: makes a demo working
# directory with encrypted configuration, prints the versions, and runs a worker
# for a while (default 20 s), showing its log.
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
echo "== worker for ${seconds}s: $work/agent.x86 -B prod"
"$work/agent.x86" -B prod &
pid=$!
sleep "$seconds"
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
echo "== $root/agent.log"
cat "$root/agent.log"
