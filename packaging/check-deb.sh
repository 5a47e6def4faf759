#!/usr/bin/env bash
# What a Debian maintainer checks of the built package before installing it:
# lintian without any tag but the documented overrides, and hardened,
# stripped programs whose debug symbols are in the quarld-dbgsym package.
# Run by test-package.sh and test-systemd.sh on the package each of them
# builds; needs lintian, hardening-check (devscripts) and readelf.
#
#   packaging/check-deb.sh DEB DDEB
#
# Exits 1 after the checks when one failed, printing each result.
set -euo pipefail
deb=${1:?usage: packaging/check-deb.sh DEB DDEB}
ddeb=${2:?usage: packaging/check-deb.sh DEB DDEB}

failures=0
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi; }
for tool in lintian hardening-check readelf; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/install-deps.sh installs it)"; exit 1; }
done
tmp=$(mktemp -d /tmp/quarl-check-deb-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# lintian, with its informational tags: nothing but the overridden tags, and
# those exactly the ones docs/operating.md documents (the package and lintian).
documented="dir-or-file-in-opt initial-upload-closes-no-bugs missing-intermediate-directory package-supports-alternative-init-but-no-init.d-script spelling-error-in-binary"
lintian -I --show-overrides --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1 || true
tags=$(grep -E '^[EWIXP]: ' "$tmp/lintian" || true)
check "lintian: no tag but the documented ones${tags:+: $tags}" test -z "$tags"
overridden=$(sed -n 's/^O: [^:]*: \([^ ]*\).*/\1/p' "$tmp/lintian" | sort -u | tr '\n' ' ' | sed 's/ $//')
check "lintian: the overrides are the documented ones ($overridden)" test "$overridden" = "$documented"

# The programs: hardened (hardening-check; control-flow protection cannot be
# seen in a program linked against Debian 12's C start files, which lack its
# note, so it and stack-clash protection are read from the compilers'
# recorded options below), stripped, linked to their debug files.
dpkg-deb -x "$deb" "$tmp/deb"
dpkg-deb -x "$ddeb" "$tmp/ddeb"
check "the debug symbols' package depends on this version" \
  test "$(dpkg-deb -f "$ddeb" Depends)" = "quarld (= $(dpkg-deb -f "$deb" Version))"
check "Depends names a version of init-system-helpers" \
  grep -qE 'init-system-helpers \(>= [^)]+\)' <<<"$(dpkg-deb -f "$deb" Depends)"
ids=""
for program in quarld quarl-collector quarl-report; do
  elf="$tmp/deb/opt/quarlane/monivue/bin/$program"
  [ -f "$elf" ] || { [ "$program" = quarl-report ] && continue; }
  check "$program: hardening-check" hardening-check --quiet --nocfprotection "$elf"
  sections=$(readelf -S -W "$elf")
  check "$program is stripped (no .debug_*, .symtab or .comment)" \
    bash -c '! grep -qE " \.(debug_[a-z_]+|symtab|comment) " <<<"$1"' bash "$sections"
  check "$program links to its debug file" grep -q ' \.gnu_debuglink ' <<<"$sections"
  id=$(readelf -n "$elf" | awk '/Build ID:/ { print $3 }')
  ids="$ids $id"
  debug="$tmp/ddeb/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  check "$program's debug symbols are in quarld-dbgsym" test -s "$debug"
  producers=$(readelf --debug-dump=info "$debug" 2>/dev/null | sed -n 's/.*DW_AT_producer.*: \(GNU .*\)/\1/p' | sort -u)
  check "$program's debug file names its compilers' options" test -n "$producers"
  unhardened=$(grep -v -- '-fstack-protector-strong' <<<"$producers" | grep -v '^$' || true)
  unhardened+=$(grep -v -- '-fstack-clash-protection' <<<"$producers" | grep -v '^$' || true)
  unhardened+=$(grep -v -- '-fcf-protection' <<<"$producers" | grep -v '^$' || true)
  unhardened+=$(grep -vE -- ' -O[23s]( |$)' <<<"$producers" | grep -v '^$' || true)
  check "$program: every unit built with stack protector, stack-clash and control-flow protection, optimised" \
    test -z "$unhardened"
  [ -z "$unhardened" ] || echo "$unhardened"
done
check "Build-Ids of quarld-dbgsym are the programs'" \
  test "$(dpkg-deb -f "$ddeb" Build-Ids | tr ' ' '\n' | sort | tr '\n' ' ')" = "$(tr ' ' '\n' <<<"$ids" | grep . | sort | tr '\n' ' ')"

if [ "$failures" -gt 0 ]; then
  cat "$tmp/lintian"
  echo "check-deb: $failures failures"
  exit 1
fi
echo "check-deb: all checks passed"
