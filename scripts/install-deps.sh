#!/usr/bin/env bash
# Installs, with apt-get, the packages that building and testing quarld need
# and that are not there yet. With --fuzz it adds clang, which only
# scripts/fuzz.sh needs.
set -euo pipefail

packages=(g++ cmake make pkg-config libssl-dev zlib1g-dev openssl
          libgtest-dev nlohmann-json3-dev faketime libbenchmark-dev util-linux iproute2)
# The Debian package (dpkg-shlibdeps, file) and its tests (systemd-analyze, man).
packages+=(dpkg-dev file systemd man-db)
if [ "${1:-}" = "--fuzz" ]; then packages+=(clang); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
