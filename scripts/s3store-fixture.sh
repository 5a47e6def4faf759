#!/usr/bin/env bash
# The test suite's S3 store: "up DIR" brings a fresh one up in DIR (taking
# down what an earlier, interrupted run left there), "down DIR" takes it
# down. ctest runs it around the tests whose names begin with S3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 up|down DIR" >&2; exit 2; }
action=$1 dir=$2
if [ -d "$dir" ] && [ -f "$dir/ceph.conf" ]; then
  bash "$here/s3store-down.sh" "$dir"
fi
case "$action" in
  up) bash "$here/s3store-up.sh" "$dir" ;;
  down) ;;
  *) echo "usage: $0 up|down DIR" >&2; exit 2 ;;
esac
