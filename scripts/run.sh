#!/usr/bin/env bash
# Sets up and runs quarld from a fresh clone: installs what is missing, builds,
# and runs a short verbose run of three passes at 1-second periods from the
# build tree, whose root is build/ (the day's log goes to build/logs/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
build/bin/quarld -v -i 3 -pc 1 -pr 1 -pd 1 -pn 1 "$@"
echo "Log files in build/logs/:"
ls -l build/logs/
