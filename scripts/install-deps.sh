#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages quarld needs and that are not
# there yet.
#
#   scripts/install-deps.sh           everything the tests need (the default;
#                                     scripts/test.sh and CI use it)
#   scripts/install-deps.sh --build   only what building the programs and the
#                                     Debian package needs: the compiler,
#                                     CMake, the libraries, clang, bpftool and
#                                     libbpf for the BPF programs, dpkg-dev
#                                     for the package (configure with
#                                     -DQUARLD_TESTS=OFF)
#
# The sizes of both: docs/operating.md.
set -euo pipefail

profile=test
case "${1:-}" in
  "") ;;
  --build) profile=build ;;
  *) echo "usage: scripts/install-deps.sh [--build]" >&2; exit 2 ;;
esac

# Building: the programs, the BPF programs (QUARLD_BPF, which the package
# needs), the package (dpkg-shlibdeps of dpkg-dev, file for CPack's strip).
# Without recommendations: none of them is needed to build.
build_packages=(g++ make cmake pkg-config libssl-dev zlib1g-dev libcurl4-openssl-dev nlohmann-json3-dev
                clang libbpf-dev bpftool dpkg-dev file)

# The tests, on top of that.
packages=(openssl libgtest-dev faketime libbenchmark-dev util-linux iproute2)
# The Debian package's tests (systemd-analyze, man) and its checks: lintian,
# and hardening-check of devscripts.
packages+=(systemd man-db lintian devscripts)
# The test that boots the installed package under systemd in a container.
packages+=(debootstrap systemd-container)
# llvm with clang: the fuzzers of scripts/fuzz.sh (llvm-symbolizer, llvm-profdata).
packages+=(llvm)
# quarl-report's browser test (chromium) and its benchmark (GNU time).
packages+=(chromium time)
# The throwaway Ceph store the S3 tests bring up (scripts/s3store-up.sh),
# with s3cmd for the store's own check; without their recommendations,
# which would add Ceph's manager and more.
lean_packages=(ceph-mon ceph-osd radosgw s3cmd curl uuid-runtime)
# The Prometheus server that scrapes a test collector's metrics and checks the
# shipped rules (promtool), without its recommendations.
lean_packages+=(prometheus)
# Alertmanager, which the end-to-end test of the shipped alerting rules routes
# the alerts to.
lean_packages+=(prometheus-alertmanager)

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
updated=no
install() {
  [ $# -gt 0 ] || return 0
  echo "Installing: $*"
  if [ "$updated" = no ]; then $SUDO apt-get update -qq; updated=yes; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=900 \
    "${install_flags[@]}" "$@"
}

install_flags=(--no-install-recommends)
mapfile -t missing < <(missing_of "${build_packages[@]}")
install "${missing[@]}"
[ "$profile" = build ] && exit 0
install_flags=()
mapfile -t missing < <(missing_of "${packages[@]}")
install "${missing[@]}"
install_flags=(--no-install-recommends)
mapfile -t missing < <(missing_of "${lean_packages[@]}")
install "${missing[@]}"
