#!/usr/bin/env bash
# A private RabbitMQ node for tests and local runs.
#
#   scripts/broker.sh --help        this text
#   scripts/broker.sh start [dir [port]]   start (or keep) the node; dir defaults to
#                                   /tmp/agent-broker, port (plain AMQP) to 5672
#   scripts/broker.sh stop [dir]    stop it
#   scripts/broker.sh status [dir]  exit 0 when it answers
#   scripts/broker.sh ctl [dir] -- args...   rabbitmqctl against this node
#
# The node lives entirely in dir (database, logs, cookie, configuration) and
# listens on 127.0.0.1:5672 (plain) and 127.0.0.1:5671 (TLS). A node started
# with another port (for runs that stop and start their own broker) listens on
# port and port-1, has its own node name and distribution port, and
# remembers them in dir/ports for the other commands. The script makes a
# CA, a server certificate for "localhost", a client certificate and an
# unrelated second CA in dir/tls/. Guest may log in from loopback.
# It declares the exchanges the agent publishes to but never declares itself.
# It never stops, restarts or reconfigures a node it did not start: when the
# port is taken it says so and fails. scripts/sandbox.sh runs a node (and the
# programs that talk to it) in a network of its own, where the ports are free
# whatever runs on the machine. Every wait on rabbitmqctl is bounded.
set -euo pipefail

cmd=${1:-}
dir=/tmp/agent-broker
if [[ $# -ge 2 && $2 != "--" ]]; then dir=$(realpath -m "$2"); fi

RMQ_BIN=/usr/lib/rabbitmq/bin
PLAIN_PORT=5672
if [[ $cmd == start && $# -ge 3 ]]; then
  PLAIN_PORT=$3
elif [[ -f $dir/ports ]]; then
  PLAIN_PORT=$(<"$dir/ports")
fi
[[ $PLAIN_PORT =~ ^[0-9]+$ ]] || { echo "bad port $PLAIN_PORT" >&2 && exit 2; }
TLS_PORT=$((PLAIN_PORT - 1))
DIST_PORT=25679
NODE_NAME=agenttest@localhost
if ((PLAIN_PORT != 5672)); then
  DIST_PORT=$((PLAIN_PORT + 20007))
  NODE_NAME=agenttest$PLAIN_PORT@localhost
fi

nodeEnv() {
  mkdir -p "$dir"
  cd "$dir"
  export HOME="$dir"
  export ERL_CRASH_DUMP="$dir/erl_crash.dump"
  export RABBITMQ_NODENAME=$NODE_NAME
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT=$PLAIN_PORT
  export RABBITMQ_DIST_PORT=$DIST_PORT
  export RABBITMQ_MNESIA_BASE="$dir/mnesia"
  export RABBITMQ_LOG_BASE="$dir/log"
  export RABBITMQ_LOGS="$dir/log/node.log"
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
  export RABBITMQ_PID_FILE="$dir/node.pid"
}

# rabbitmqctl can wait for ever on a node that does not answer.
ctl() { timeout 300 "$RMQ_BIN/rabbitmqctl" "$@"; }

portOpen() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

makeCerts() {
  local t="$dir/tls"
  [[ -f $t/client.key.pem && -f $t/other-ca.pem ]] && return 0
  mkdir -p "$t"
  (
    cd "$t"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=agent test CA" \
      -keyout ca.key.pem -out ca.pem 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=unrelated CA" \
      -keyout other-ca.key.pem -out other-ca.pem 2>/dev/null
    printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
      -keyout server.key.pem -out server.csr 2>/dev/null
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key.pem -CAcreateserial -days 3650 \
      -extfile server.ext -out server.cert.pem 2>/dev/null
    printf 'extendedKeyUsage=clientAuth\n' >client.ext
    openssl req -newkey rsa:2048 -nodes -subj "/CN=agent-client" \
      -keyout client.key.pem -out client.csr 2>/dev/null
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key.pem -CAcreateserial -days 3650 \
      -extfile client.ext -out client.cert.pem 2>/dev/null
    rm -f ./*.csr ./*.ext
    chmod 0644 ./*.pem
  )
}

writeConfig() {
  mkdir -p "$dir/mnesia" "$dir/log"
  if ((PLAIN_PORT != 5672)); then echo "$PLAIN_PORT" >"$dir/ports"; else rm -f "$dir/ports"; fi
  : >"$dir/rabbitmq-env.conf"
  echo '[].' >"$dir/enabled_plugins"
  echo '[].' >"$dir/advanced.config"
  cat >"$dir/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$PLAIN_PORT
listeners.ssl.default = 127.0.0.1:$TLS_PORT
ssl_options.cacertfile = $dir/tls/ca.pem
ssl_options.certfile = $dir/tls/server.cert.pem
ssl_options.keyfile = $dir/tls/server.key.pem
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = false
disk_free_limit.absolute = 1MB
log.file.level = warning
log.console = false
EOF
  if [[ ! -f $dir/.erlang.cookie ]]; then
    head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/.erlang.cookie"
    chmod 0400 "$dir/.erlang.cookie"
  fi
}

declareExchanges() {
  local x
  for x in agent.heart.exchange agent.fixband; do
    ctl -q eval "rabbit_exchange:declare(rabbit_misc:r(<<\"/\">>, exchange, <<\"$x\">>), topic, true, false, false, [], <<\"broker.sh\">>)." >/dev/null
  done
}

# No pid file answers "not running" at once; rabbitmqctl confirms a live node
# (the pid itself may belong to another PID namespace, so it is not probed).
nodeAlive() { [[ -s $RABBITMQ_PID_FILE ]]; }
running() {
  nodeEnv
  nodeAlive && timeout 60 "$RMQ_BIN/rabbitmqctl" -q status >/dev/null 2>&1
}

start() {
  if running; then
    declareExchanges
    echo "broker running in $dir"
    return 0
  fi
  local p
  for p in $PLAIN_PORT $TLS_PORT; do
    if portOpen "$p"; then
      echo "port $p is held by a program this script did not start; it is left alone." >&2
      echo "Run in a network of your own: scripts/sandbox.sh COMMAND (or choose another port)" >&2
      return 1
    fi
  done
  makeCerts
  writeConfig
  nodeEnv
  setsid nohup "$RMQ_BIN/rabbitmq-server" >"$dir/log/startup.log" 2>&1 </dev/null &
  if ! timeout 300 "$RMQ_BIN/rabbitmqctl" -q wait "$RABBITMQ_PID_FILE" >/dev/null 2>&1; then
    echo "broker did not start; see $dir/log" >&2
    tail -n 30 "$dir/log/startup.log" >&2 || true
    return 1
  fi
  for _ in $(seq 1 100); do
    portOpen $TLS_PORT && break
    sleep 0.2
  done
  declareExchanges
  echo "broker started in $dir (amqp 127.0.0.1:$PLAIN_PORT, amqps localhost:$TLS_PORT, certificates in $dir/tls)"
}

stop() {
  nodeEnv
  if nodeAlive; then
    ctl -q stop "$RABBITMQ_PID_FILE" >/dev/null 2>&1 || ctl -q stop >/dev/null 2>&1 || true
  fi
  echo "broker stopped"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  status)
    if running; then echo "running"; else
      echo "stopped"
      exit 1
    fi
    ;;
  ctl)
    shift
    [[ ${1:-} != "--" ]] && shift || true
    [[ ${1:-} == "--" ]] && shift
    nodeEnv
    ctl "$@"
    ;;
  -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" ;;
  *)
    echo "usage: $0 start|stop|status [dir] | ctl [dir] -- rabbitmqctl-args | --help" >&2
    exit 2
    ;;
esac
