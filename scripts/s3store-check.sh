#!/usr/bin/env bash
# Checks the test S3 store that scripts/s3store-up.sh DIR brought up, with
# s3cmd and the credentials of DIR/s3.env: makes a bucket, puts an object,
# gets it back and compares the bytes, lists it, sees a wrong secret
# refused, deletes both.
set -euo pipefail

usage() { echo "usage: $0 DIR" >&2; exit 2; }
fail() { echo "s3store-check: FAILED: $*" >&2; exit 1; }

[ $# -eq 1 ] || usage
DIR=$(cd "$1" && pwd)
[ -f "$DIR/s3.env" ] || fail "no $DIR/s3.env"
# shellcheck source=/dev/null
. "$DIR/s3.env"
WORK=$(mktemp -d "$DIR/check.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
BUCKET=check-$RANDOM$RANDOM
KEY=node1/2026/2026-12-18.qlf.gz

# The keys go to a configuration file, not onto s3cmd's command line.
write_s3cfg() {
  local hostport=${S3_ENDPOINT#http://}
  umask 077
  cat > "$WORK/s3cfg" <<EOF
[default]
access_key = $AWS_ACCESS_KEY_ID
secret_key = $AWS_SECRET_ACCESS_KEY
host_base = $hostport
host_bucket = $hostport
bucket_location = $S3_REGION
use_https = False
signature_v2 = False
EOF
}

s3() { timeout 60 s3cmd -c "$WORK/s3cfg" "$@"; }

step() {
  local what=$1; shift
  echo "== $what"
  "$@" || fail "$what"
}

same_bytes() {
  cmp "$WORK/put" "$WORK/got" && echo "$(stat -c %s "$WORK/got") bytes, identical"
}

listed() {
  local out
  out=$(s3 ls "s3://$BUCKET/$KEY") || return 1
  echo "$out"
  grep -qF "s3://$BUCKET/$KEY" <<< "$out"
}

# The gateway checks signatures: the same request with a wrong secret fails.
refused() {
  sed "s/^secret_key = .*/secret_key = wrong$AWS_SECRET_ACCESS_KEY/" "$WORK/s3cfg" > "$WORK/s3cfg.wrong"
  if timeout 60 s3cmd -c "$WORK/s3cfg.wrong" ls "s3://$BUCKET/" > "$WORK/wrong.out" 2>&1; then
    return 1
  fi
  grep -m1 -i 'error' "$WORK/wrong.out"
}

gone() {
  local out
  out=$(s3 ls "s3://$BUCKET/" --recursive) || return 1
  [ -z "$out" ] && echo "bucket empty"
}

main() {
  write_s3cfg
  head -c 300000 /dev/urandom > "$WORK/put"
  step "make bucket $BUCKET" s3 mb "s3://$BUCKET"
  step "put $KEY" s3 put "$WORK/put" "s3://$BUCKET/$KEY"
  step "get $KEY" s3 get "s3://$BUCKET/$KEY" "$WORK/got"
  step "compare bytes" same_bytes
  step "list $KEY" listed
  step "a wrong secret is refused" refused
  step "delete $KEY" s3 del "s3://$BUCKET/$KEY"
  step "bucket is empty" gone
  step "remove bucket $BUCKET" s3 rb "s3://$BUCKET"
  echo "s3store-check: OK"
}

main
