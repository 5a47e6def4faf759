#!/usr/bin/env bash
# Brings up a throwaway S3 store for tests: a one-host Ceph cluster (one
# monitor, one bluestore OSD on a sparse file, the RADOS gateway) bound to
# 127.0.0.1, with everything it writes under DIR, and one S3 user whose
# endpoint and keys go to DIR/s3.env. Installs the Debian packages it needs
# when they are missing. scripts/s3store-down.sh DIR stops it and removes DIR.
# S3STORE_OSD_GIB in the environment: the OSD's sparse file, in GiB (default 10).
# S3STORE_TLS_CERT and S3STORE_TLS_KEY (PEM files, both): the gateway speaks
# HTTPS only, with that certificate (it must name 127.0.0.1), and the
# endpoint in s3.env is https://127.0.0.1:PORT; S3STORE_TLS_CA: the
# authority that signed it, for the gateway's readiness check.
set -euo pipefail

usage() { echo "usage: $0 DIR (DIR must not exist or be empty)" >&2; exit 2; }
fail() { echo "s3store-up: $*" >&2; exit 1; }

[ $# -eq 1 ] || usage
mkdir -p "$1"
DIR=$(cd "$1" && pwd)
[ -z "$(ls -A "$DIR")" ] || fail "$DIR is not empty"
CONF=$DIR/ceph.conf
PIDS=$DIR/run/pids
REGION=us-east-1
started=$(date +%s.%N)

install_missing() {
  local missing=() p
  for p in ceph-mon ceph-osd radosgw s3cmd curl; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=900 "${missing[@]}"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

write_conf() {
  local fsid=$1 mon_port=$2
  cat > "$CONF" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$mon_port]
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
ms bind ipv6 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $DIR/keys/\$name.keyring
log file = $DIR/log/\$name.log
admin socket = $DIR/run/\$name.asok
pid file = $DIR/run/\$name.pid
run dir = $DIR/run
crash dir = $DIR/crash
# A single OSD: pools of one copy, few placement groups.
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
# Each cluster change otherwise waits out a commit interval of a second.
paxos propose interval = 0.01
# The store holds little; a fuller disk of the test host is no warning.
mon data avail warn = 1

[mon]
mon data = $DIR/mon/\$name
mon cluster log file = $DIR/log/cluster.log
mon allow pool delete = true

[osd]
osd data = $DIR/osd/\$name
osd objectstore = bluestore
bluestore block create = true
bluestore block size = $(( ${S3STORE_OSD_GIB:-10} * 1073741824 ))
bluestore cache autotune = false
bluestore cache size = 67108864
# A gateway killed by a test leaves its watches behind until they time out;
# until then every change of bucket metadata waits on them (30 s by default).
osd client watch timeout = 5

[client.rgw.a]
rgw data = $DIR/rgw
EOF
}

# Runs a daemon in the foreground of a background job and records its pid,
# so that down.sh can kill exactly what was started here.
start_daemon() {
  local name=$1; shift
  "$@" -f -c "$CONF" >> "$DIR/log/$name.out" 2>&1 &
  LAST_PID=$!
  LAST_NAME=$name
  echo "$LAST_PID $name" >> "$PIDS"
}

ceph_cmd() { timeout 30 ceph -c "$CONF" --connect-timeout 20 "$@"; }

# wait_for SECONDS WHAT COMMAND...: retries COMMAND every 0.1 s while the
# daemon started last is alive.
wait_for() {
  local limit=$1 what=$2; shift 2
  local deadline=$(( $(date +%s) + limit ))
  until "$@" > /dev/null 2>&1; do
    alive "$LAST_PID" ||
      fail "$LAST_NAME exited while waiting for $what: $(tail -5 "$DIR/log/$LAST_NAME.out")"
    [ "$(date +%s)" -lt "$deadline" ] || fail "timed out after ${limit}s waiting for $what"
    sleep 0.1
  done
}

alive() { kill -0 "$1" 2>/dev/null; }

make_keys() {
  mkdir -p "$DIR"/{keys,log,run,crash,mon,osd,rgw}
  ceph-authtool --create-keyring "$DIR/keys/mon.keyring" --gen-key -n mon. --cap mon 'allow *' > /dev/null
  ceph-authtool --create-keyring "$DIR/keys/client.admin.keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' > /dev/null
  ceph-authtool "$DIR/keys/mon.keyring" --import-keyring "$DIR/keys/client.admin.keyring" > /dev/null
}

start_mon() {
  local fsid=$1 mon_port=$2
  monmaptool --create --enable-all-features --set-min-mon-release 16 --fsid "$fsid" \
    --addv a "[v2:127.0.0.1:$mon_port]" "$DIR/monmap" > /dev/null
  ceph-mon -c "$CONF" --mkfs -i a --monmap "$DIR/monmap" --keyring "$DIR/keys/mon.keyring" \
    > "$DIR/log/mon.mkfs.out" 2>&1 || fail "ceph-mon --mkfs failed: $(cat "$DIR/log/mon.mkfs.out")"
  start_daemon mon.a ceph-mon -i a
  wait_for 30 "the monitor (see $DIR/log/mon.a.log)" ceph_cmd mon stat
}

# ceph-osd --mkfs does not write the OSD's keyring file even when given
# --key, so the key is generated here, registered with "osd new", and
# written by ceph-authtool.
start_osd() {
  local uuid key id
  uuid=$(uuidgen)
  key=$(ceph-authtool --gen-print-key)
  id=$(echo "{\"cephx_secret\": \"$key\"}" | ceph_cmd osd new "$uuid" -i -) ||
    fail "ceph osd new failed"
  mkdir -p "$DIR/osd/osd.$id"
  ceph-authtool --create-keyring "$DIR/keys/osd.$id.keyring" -n "osd.$id" --add-key "$key" > /dev/null
  ceph-osd -c "$CONF" -i "$id" --mkfs --osd-uuid "$uuid" > "$DIR/log/osd.mkfs.out" 2>&1 ||
    fail "ceph-osd --mkfs failed: $(tail -20 "$DIR/log/osd.mkfs.out")"
  start_daemon "osd.$id" ceph-osd -i "$id"
  wait_for 60 "osd.$id to be up (see $DIR/log/osd.$id.log)" osd_up "$id"
}

osd_up() { ceph_cmd osd dump | grep -q "^osd\.$1 up"; }

# tcp_nodelay=1: without it the gateway's socket keeps Nagle's algorithm, so
# the last part of an answer written after its headers waits for the
# client's acknowledgement of them, which the client delays by 40 ms: every
# small answer took 45 ms over a connection kept alive (0.5 ms with it), and
# a parallel night of quarl-report was bound by that, not by the store.
start_rgw() {
  local port=$1
  ceph_cmd auth get-or-create client.rgw.a mon 'allow rw' osd 'allow rwx' \
    > "$DIR/keys/client.rgw.a.keyring"
  if [ -n "${S3STORE_TLS_CERT:-}" ]; then
    start_daemon rgw.a radosgw -n client.rgw.a --rgw-frontends \
      "beast ssl_endpoint=127.0.0.1:$port ssl_certificate=$S3STORE_TLS_CERT ssl_private_key=$S3STORE_TLS_KEY tcp_nodelay=1"
    wait_for 90 "the gateway on https://127.0.0.1:$port (see $DIR/log/client.rgw.a.log)" \
      curl -s -o /dev/null --cacert "${S3STORE_TLS_CA:-$S3STORE_TLS_CERT}" "https://127.0.0.1:$port/"
    return
  fi
  start_daemon rgw.a radosgw -n client.rgw.a --rgw-frontends "beast endpoint=127.0.0.1:$port tcp_nodelay=1"
  wait_for 90 "the gateway on 127.0.0.1:$port (see $DIR/log/client.rgw.a.log)" \
    curl -s -o /dev/null "http://127.0.0.1:$port/"
}

scheme() { if [ -n "${S3STORE_TLS_CERT:-}" ]; then echo https; else echo http; fi; }

make_user() {
  local port=$1 access secret
  access=$(openssl rand -hex 10 | tr a-f A-F)
  secret=$(openssl rand -hex 20)
  timeout 60 radosgw-admin -c "$CONF" user create --uid=test --display-name="quarld tests" \
    --access-key="$access" --secret-key="$secret" > "$DIR/log/user.out" 2>&1 ||
    fail "radosgw-admin user create failed: $(tail -20 "$DIR/log/user.out")"
  cat > "$DIR/s3.env.tmp" <<EOF
S3_ENDPOINT=$(scheme)://127.0.0.1:$port
AWS_ACCESS_KEY_ID=$access
AWS_SECRET_ACCESS_KEY=$secret
S3_REGION=$REGION
EOF
  mv "$DIR/s3.env.tmp" "$DIR/s3.env"
}

# On failure the daemons started so far are killed; DIR stays for its logs.
on_exit() {
  local rc=$?
  [ "$rc" -eq 0 ] && return
  echo "s3store-up: failed; logs are in $DIR/log, remove it with scripts/s3store-down.sh $DIR" >&2
  [ -f "$PIDS" ] || return
  local pid name
  while read -r pid name; do
    kill -9 "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
  done < "$PIDS"
  return 0
}

rss_mb() {
  local pid name kb=0
  while read -r pid name; do
    kb=$(( kb + $(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status") ))
  done < "$PIDS"
  echo $(( kb / 1024 ))
}

main() {
  install_missing
  local fsid mon_port rgw_port
  fsid=$(uuidgen)
  mon_port=$(free_port)
  rgw_port=$(free_port)
  while [ "$rgw_port" = "$mon_port" ]; do rgw_port=$(free_port); done
  make_keys
  write_conf "$fsid" "$mon_port"
  trap on_exit EXIT
  start_mon "$fsid" "$mon_port"
  start_osd
  start_rgw "$rgw_port"
  make_user "$rgw_port"
  printf 's3store-up: S3 store on %s://127.0.0.1:%s after %.1f s, daemons %s MB resident; credentials in %s/s3.env\n' \
    "$(scheme)" "$rgw_port" "$(awk "BEGIN { print $(date +%s.%N) - $started }")" "$(rss_mb)" "$DIR"
}

main
