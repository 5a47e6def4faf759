#!/usr/bin/env bash
# Installs, with apt-get, the packages that building and testing quarld need
# and that are not there yet (clang, for the BPF programs, also builds the
# fuzzers of scripts/fuzz.sh).
set -euo pipefail

packages=(g++ cmake make pkg-config libssl-dev zlib1g-dev openssl
          libgtest-dev nlohmann-json3-dev faketime libbenchmark-dev util-linux iproute2)
# The Debian package (dpkg-shlibdeps, file) and its tests (systemd-analyze, man).
packages+=(dpkg-dev file systemd man-db)
# The test that boots the installed package under systemd in a container.
packages+=(debootstrap systemd-container)
packages+=(clang llvm libbpf-dev bpftool)  # the BPF task iterator (QUARLD_BPF)
# quarl-report's browser test (chromium) and its benchmark (GNU time).
packages+=(chromium time)
# The collector's S3 backend (libcurl) and the throwaway Ceph store its tests
# bring up (scripts/s3store-up.sh), with s3cmd for the store's own check;
# without their recommendations, which would add Ceph's manager and more.
lean_packages=(libcurl4-openssl-dev ceph-mon ceph-osd radosgw s3cmd curl uuid-runtime)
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

mapfile -t missing < <(missing_of "${packages[@]}")
install_flags=()
install "${missing[@]}"
mapfile -t missing < <(missing_of "${lean_packages[@]}")
install_flags=(--no-install-recommends)
install "${missing[@]}"
