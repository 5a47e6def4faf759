#!/usr/bin/env bash
# Fails when a program outside the daemon defines a symbol of the daemon's
# libraries: its globals (programRoot, quarlaneMachineID, the settings), or a
# function that would bring them in.
#   no-daemon-globals.sh NM DAEMON_LIBRARY... -- PROGRAM...
# Only the libraries' own definitions count (code, data, read-only data);
# inline functions and template instances, which every program may hold a
# copy of, do not.
set -euo pipefail

nm=$1
shift
libraries=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  libraries+=("$1")
  shift
done
[ $# -gt 0 ] && shift
if [ ${#libraries[@]} -eq 0 ] || [ $# -eq 0 ]; then
  echo "usage: $0 NM DAEMON_LIBRARY... -- PROGRAM..." >&2
  exit 2
fi

daemon_symbols=$(mktemp)
trap 'rm -f "$daemon_symbols"' EXIT
"$nm" -P -g --defined-only "${libraries[@]}" 2>/dev/null |
  awk 'NF >= 2 && $2 ~ /^[BCDGRST]$/ { print $1 }' | sort -u >"$daemon_symbols"
if [ ! -s "$daemon_symbols" ]; then
  echo "no symbols in ${libraries[*]}" >&2
  exit 2
fi

status=0
for program in "$@"; do
  defined=$("$nm" -P --defined-only "$program" | awk 'NF >= 2 && $2 ~ /^[BCDGRST]$/ { print $1 }' | sort -u)
  # A stripped program would pass without being looked at.
  if ! grep -qx 'main' <<<"$defined"; then
    echo "$program: no symbol table to check" >&2
    status=1
    continue
  fi
  found=$(comm -12 "$daemon_symbols" <(printf '%s\n' "$defined"))
  if [ -n "$found" ]; then
    echo "$program defines the daemon's symbols:" >&2
    c++filt <<<"$found" | sed 's/^/  /' >&2
    status=1
  fi
done
exit $status
