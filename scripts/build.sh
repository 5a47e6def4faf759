#!/usr/bin/env bash
# Builds quarld into build/ (or the directory given as $1, with extra CMake
# arguments after it).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARLD_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
