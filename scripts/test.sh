#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the plain and the
# sanitizer (AddressSanitizer + UndefinedBehaviorSanitizer) trees, and runs
# the whole suite in each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

bash scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs")

# The programs must build warning-free in a Release tree too (g++ warns of
# other things when it optimises more). Its tests are not run, so the test
# program is left out of it: the plain and sanitizer trees build it. The
# benchmark programs are built here, so that no tree leaves them unchecked.
bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DQUARLD_TESTS=OFF -DQUARLD_BENCH=ON

# The Debian package and its man pages, from the plain build (the package
# test installs it on this machine: root only, it skips otherwise).
bash packaging/test-man.sh build
bash packaging/test-package.sh build
# The package booted under systemd in a Debian 12 container (root; skips otherwise).
bash packaging/test-systemd.sh build

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build-sanitize -DQUARLD_SANITIZE=ON
(cd build-sanitize && ctest --output-on-failure -j "$jobs")
