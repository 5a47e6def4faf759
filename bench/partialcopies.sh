#!/usr/bin/env bash
# What --ship-every costs: bytes sent per machine and day, and the uploads a
# collector takes for a fleet, for days at 60-s and 1-s periods.
#
# A day's file made by qlf-generate (16 CPUs, 4 disks, 4 interfaces, as in
# bench/collector-run). Copies are counted as quarld sends them: one per
# interval counted from local midnight, each at a random moment of the
# interval's first half (a quarter in, on average), each holding the day up
# to that moment closed as one document, gzipped at zlib's default level;
# then the finished day. The handshake's bytes are left out (a few KB per
# upload).
#
#   bench/partialcopies.sh [BUILD_DIR] [MACHINES]     (default build, 100000)
set -euo pipefail
build=${1:-build}
machines=${2:-100000}
generate="$build/bin/qlf-generate"
[ -x "$generate" ] || { echo "no $generate: build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
closing=$'\n\t]\n\t}\n]\n}\n'

# gzip size of the day's first RECORDS records, closed.
prefix_bytes() {
  local day=$1 records=$2
  { head -n $((3 + records)) "$day" | sed '$ s/,$//'; printf '%s' "$closing"; } | gzip -6 -c | wc -c
}

printf '%-8s %9s %10s %7s %14s %14s %12s %12s\n' period "every min" "finished" copies "bytes/day" "x finished" \
  "uploads/s" "peak/s"
for period in 60 1; do
  records=$((86400 / period))
  day="$work/day-$period.qlf"
  "$generate" --cpus 16 --disks 4 --interfaces 4 --period "$period" --records "$records" --date 20261219 \
    --machine node1 "$day"
  finished=$(gzip -6 -c "$day" | wc -c)
  printf '%-8s %9s %10d %7d %14d %14s %12s %12s\n' "${period}-s" off "$finished" 0 "$finished" 1.0 \
    "$(awk -v n="$machines" 'BEGIN { printf "%.1f", n / 86400 }')" \
    "$(awk -v n="$machines" 'BEGIN { printf "%.1f", n / 3500 }')"
  for every in 15 60 240; do
    interval=$((every * 60))
    total=$finished
    copies=0
    for ((start = 0; start < 86400; start += interval)); do
      moment=$((start + interval / 4))
      total=$((total + $(prefix_bytes "$day" $((moment / period)))))
      copies=$((copies + 1))
    done
    # The fleet in one time zone: its copies fall in the first halves of the
    # intervals, so the rate there is twice the mean.
    printf '%-8s %9d %10d %7d %14d %14s %12s %12s\n' "${period}-s" "$every" "$finished" "$copies" "$total" \
      "$(awk -v t="$total" -v f="$finished" 'BEGIN { printf "%.1f", t / f }')" \
      "$(awk -v n="$machines" -v c="$copies" 'BEGIN { printf "%.1f", n * (c + 1) / 86400 }')" \
      "$(awk -v n="$machines" -v i="$interval" 'BEGIN { printf "%.1f", 2 * n / i }')"
  done
done
echo "uploads/s: the mean over the day for $machines machines; peak/s: within the first half of each interval" \
     "(without --ship-every: the finished days, all in the 3,500 s after midnight)"
