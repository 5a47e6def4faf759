#!/usr/bin/env bash
# Checks the man pages: man renders each without a warning, and every option
# of a program's usage text appears in its page (quarl-report(1) only when
# the program was built).
#
#   packaging/test-man.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: packaging/test-man.sh BUILD_DIR}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for page in packaging/man/*.[18]; do
  for width in "" 80; do
    warnings=$(MANWIDTH=$width man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page (MANWIDTH=${width:-default}) renders with warnings: $warnings"
  done
done

# check_options PAGE USAGE_TEXT: every -x and --xyz of the usage text, as a
# word of the rendered page.
check_options() {
  local page=$1 usage=$2 rendered options count
  rendered=$(LC_ALL=C MANWIDTH=200 man -l "$page" 2>/dev/null)
  options=$(grep -oE -- '(^|[][ |{])--?[A-Za-z][A-Za-z0-9-]*' <<<"$usage" | sed 's/^[][ |{]//' | sort -u)

  count=$(wc -l <<<"$options")
  echo "$page: $count options of the usage text"
  [ "$count" -ge "${3:-1}" ] || fail "$page: only $count options found in the usage text"
  for option in $options; do
    grep -qE -- "(^|[^A-Za-z0-9-])${option}([^A-Za-z0-9-]|\$)" <<<"$rendered" || fail "$page lacks option $option"
  done
}

# quarld prints its usage on standard error (status 0); its 31 short and 31 long forms.
check_options packaging/man/quarld.8 "$("$build/bin/quarld" -h 2>&1 >/dev/null)" 62
check_options packaging/man/quarl-collector.8 "$("$build/bin/quarl-collector" --help)" 8
if [ -x "$build/bin/quarl-report" ]; then
  check_options packaging/man/quarl-report.1 "$("$build/bin/quarl-report" --help 2>&1)" 6
else
  echo "quarl-report not built: its page is checked for warnings only"
fi

if [ "$failures" -gt 0 ]; then
  echo "man pages: $failures failures"
  exit 1
fi
echo "man pages: all checks passed"
