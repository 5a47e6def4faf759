#!/usr/bin/env bash
# Another RADOS gateway on the test store that scripts/s3store-up.sh DIR
# brought up, on a free loopback port of its own, serving the same buckets:
# for a test that stops a gateway without disturbing the tests that use the
# store's own.
#   s3store-gateway.sh DIR start NAME [PORT]   prints "http://127.0.0.1:PORT" once it
#                                       answers (a free port unless PORT is given)
#   s3store-gateway.sh DIR stop NAME    stops it (SIGTERM, SIGKILL when paused or slow; the data stays)
set -euo pipefail

usage() { echo "usage: $0 DIR start NAME [PORT] | stop NAME (NAME: letters and digits)" >&2; exit 2; }
fail() { echo "s3store-gateway: $*" >&2; exit 1; }

[ $# -eq 3 ] || [ $# -eq 4 ] || usage
PORT=${4:-}
[[ "$3" =~ ^[a-z0-9]+$ ]] || usage
DIR=$(cd "$1" && pwd)
CONF=$DIR/ceph.conf
ID=$3
NAME=client.rgw.$ID
PIDFILE=$DIR/run/gateway-$ID.pid
[ -f "$CONF" ] || fail "$DIR is not a store made by s3store-up.sh"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {
  [ ! -f "$PIDFILE" ] || fail "gateway $ID runs already"
  local port pid deadline
  port=${PORT:-$(free_port)}
  mkdir -p "$DIR/rgw-$ID"
  # An admin socket of this call's own: the default one is shared by every
  # ceph command of the store, and tests start gateways at the same time.
  timeout 30 ceph -c "$CONF" --admin-socket "$DIR/run/gateway-$ID-auth.asok" \
    auth get-or-create "$NAME" mon 'allow rw' osd 'allow rwx' > "$DIR/keys/$NAME.keyring"
  radosgw -f -c "$CONF" -n "$NAME" --rgw-data "$DIR/rgw-$ID" \
    --rgw-frontends "beast endpoint=127.0.0.1:$port tcp_nodelay=1" >> "$DIR/log/$NAME.out" 2>&1 &
  pid=$!
  echo "$pid" > "$PIDFILE"
  echo "$pid $NAME" >> "$DIR/run/pids"  # s3store-down.sh kills it too
  deadline=$(( $(date +%s) + 60 ))
  until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
    kill -0 "$pid" 2>/dev/null || fail "gateway $ID exited: $(tail -5 "$DIR/log/$NAME.out")"
    [ "$(date +%s)" -lt "$deadline" ] || fail "gateway $ID did not answer within 60 s"
    sleep 0.05
  done
  echo "http://127.0.0.1:$port"
}

stop() {
  [ -f "$PIDFILE" ] || return 0
  local pid
  pid=$(cat "$PIDFILE")
  # A running gateway asked to stop takes its watches on the cluster away; a
  # paused one (or one that takes too long) is killed.
  if [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" != T ]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  fi
  kill -9 "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  rm -f "$PIDFILE"
}

case "$2" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
