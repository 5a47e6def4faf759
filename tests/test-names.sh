#!/bin/bash
# Every test is found by the name of its file: each tests/XxxTest.cpp holds
# only suites whose names begin with XxxTest (XxxTest, XxxTestEndToEnd, ...),
# so `ctest -R '^XxxTest'` runs all of that file's tests and no other file's.
# Tests outside such a file, a file without tests, and a file name that begins
# with another's (whose suites the shorter one's pattern would find too) fail.
# The suites of the S3*Test.cpp files begin with S3 (the Ceph store's filter
# in CMakeLists.txt), and no other file's do.
#   tests/test-names.sh [TESTS-DIRECTORY]
set -u
dir=${1:-$(dirname "$0")}
status=0
stems=()

for file in "$dir"/*.cpp; do
  name=$(basename "$file" .cpp)
  suites=$(sed -nE 's/^[[:space:]]*(TYPED_)?TEST(_F|_P)?\([[:space:]]*([A-Za-z0-9_]+).*/\3/p' "$file" | sort -u)
  if [[ $name != *Test ]]; then
    for suite in $suites; do
      echo "$file: suite $suite is in a file not named XxxTest.cpp" >&2
      status=1
    done
    continue
  fi
  stems+=("$name")
  if [[ -z $suites ]]; then
    echo "$file: no TEST, TEST_F or TEST_P suite" >&2
    status=1
  fi
  for suite in $suites; do
    if [[ $suite != "$name"* ]]; then
      echo "$file: suite $suite does not begin with $name" >&2
      status=1
    fi
  done
done

for a in "${stems[@]}"; do
  for b in "${stems[@]}"; do
    if [[ $a != "$b" && $b == "$a"* ]]; then
      echo "$dir/$b.cpp: its name begins with $a, so ctest -R '^$a' finds its tests too" >&2
      status=1
    fi
  done
done

exit $status
