#!/usr/bin/env bash
# Stops the test S3 store that scripts/s3store-up.sh DIR brought up and
# removes DIR. The data is thrown away, so every daemon is killed outright:
# a gateway asked to stop after its OSD is gone takes minutes.
set -euo pipefail

usage() { echo "usage: $0 DIR" >&2; exit 2; }
fail() { echo "s3store-down: $*" >&2; exit 1; }

[ $# -eq 1 ] || usage
[ -d "$1" ] || fail "$1 is not a directory"
DIR=$(cd "$1" && pwd)
PIDS=$DIR/run/pids
# Refuse to remove a directory that up.sh did not make.
if [ ! -f "$DIR/ceph.conf" ] || [ ! -d "$DIR/keys" ]; then
  fail "$DIR is not a store made by s3store-up.sh"
fi

# A pid is ours only while its command line still names this store's
# configuration (the number may have been reused since).
ours() { tr '\0' ' ' 2>/dev/null < "/proc/$1/cmdline" | grep -qF -- "-c $DIR/ceph.conf"; }

kill_daemons() {
  [ -f "$PIDS" ] || return 0
  local pid name left=()
  while read -r pid name; do
    if ours "$pid"; then
      kill -9 "$pid" 2>/dev/null || true
      left+=("$pid:$name")
    fi
  done < "$PIDS"
  local deadline=$(( $(date +%s) + 10 )) entry
  for entry in "${left[@]}"; do
    while ours "${entry%%:*}"; do
      [ "$(date +%s)" -lt "$deadline" ] || fail "${entry#*:} (pid ${entry%%:*}) did not exit"
      sleep 0.05
    done
  done
}

kill_daemons
rm -rf "$DIR"
echo "s3store-down: stopped and removed $DIR"
