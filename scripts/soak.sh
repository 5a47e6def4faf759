#!/usr/bin/env bash
# Soak run (not part of CI): the daemon for a long time at 1-second periods of
# every resource, with notifications on (a command that does nothing), in a
# temporary installation root. Reports the memory errors and leaks the checker
# finds, and the daemon's resident memory (VmRSS) over the run: at the start
# (after its first passes) and at the end.
#
#   scripts/soak.sh [SECONDS] [valgrind|asan|plain]
#
# SECONDS (default 600) is the number of passes; each takes a second plus its
# own time. valgrind (the default): memcheck on the plain build, leaks at the
# end. asan: the AddressSanitizer/UBSan build with LeakSanitizer at the end
# (its quarantine kept small, so that it does not pass for growth). plain: the
# plain build, resident memory only, the truest figure for it.
# Exits with status 1 on a memory error, a leak, or a failed run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
mode=${2:-valgrind}
interval=$(( seconds / 10 > 0 ? seconds / 10 : 1 ))

bash scripts/install-deps.sh
if [ "$mode" = valgrind ] && ! command -v valgrind >/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq valgrind
fi
case "$mode" in
  valgrind|plain) tree=build-soak; bash scripts/build.sh "$tree" -DQUARLD_TESTS=OFF ;;
  asan) tree=build-soak-asan; bash scripts/build.sh "$tree" -DQUARLD_TESTS=OFF -DQUARLD_SANITIZE=ON ;;
  *) echo "unknown mode $mode (valgrind, asan or plain)" >&2; exit 2 ;;
esac

root=$(mktemp -d /tmp/quarld-soak-XXXXXX)
mkdir -p "$root/bin" "$root/config" "$root/logs"
cp "$tree/bin/quarld" "$root/bin/quarld"
printf ': notification for "$RESOURCETYPE"\n' > "$root/config/notification_command"
report="$root/checker.txt"
args=(-n -i "$seconds" -pc 1 -pr 1 -pd 1 -pn 1)
case "$mode" in
  valgrind)
    # memcheck holds freed blocks back (20 MB by default) to catch their use,
    # which would show as growth; 2 MB keeps the resident figure meaningful.
    valgrind --tool=memcheck --freelist-vol=2000000 --leak-check=full --show-leak-kinds=definite,indirect,possible \
      --errors-for-leak-kinds=definite,indirect --error-exitcode=42 --log-file="$report" \
      "$root/bin/quarld" "${args[@]}" >"$root/stdout" 2>"$root/stderr" &
    ;;
  asan)
    ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=8:log_path="$report" UBSAN_OPTIONS=print_stacktrace=1 \
      "$root/bin/quarld" "${args[@]}" >"$root/stdout" 2>"$root/stderr" &
    ;;
  plain)
    "$root/bin/quarld" "${args[@]}" >"$root/stdout" 2>"$root/stderr" &
    ;;
esac
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true; }
echo "quarld ($mode) pid $pid in $root: $seconds passes, VmRSS every $interval s"
elapsed=0
sleep 10; elapsed=10
start_rss=$(rss)
echo "  ${elapsed}s: VmRSS ${start_rss} kB"
last_rss=$start_rss
while kill -0 "$pid" 2>/dev/null; do
  sleep "$interval"; elapsed=$((elapsed + interval))
  now=$(rss)
  [ -n "$now" ] || break
  last_rss=$now
  echo "  ${elapsed}s: VmRSS ${now} kB"
done
status=0
wait "$pid" || status=$?
trap - EXIT

records=$(grep -c '{"m":' "$root"/logs/*.qlf || true)
echo "exit status $status, $records measurement records, $(wc -l < "$root/logs/daemon.error.log" 2>/dev/null || echo 0) error log lines"
echo "VmRSS at the start ${start_rss} kB, at the end ${last_rss} kB, growth $(( last_rss - start_rss )) kB"
if [ -s "$root/stderr" ]; then echo "standard error:"; head -20 "$root/stderr"; fi
for f in "$report"*; do
  [ -e "$f" ] || continue
  echo "checker report ($f):"
  grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|ERROR: |SUMMARY:" "$f" || true
done
python3 -c "import json,glob,sys; [json.load(open(f)) for f in glob.glob(sys.argv[1] + '/logs/*.qlf')]" "$root" 2>/dev/null \
  && echo "the day's file is one JSON document" || echo "the day's file does not parse (or python3 is missing)"
echo "files kept in $root"
exit $(( status == 0 ? 0 : 1 ))
