#!/usr/bin/env bash
# Installs what is missing, builds, and brings the system up on an embedded machine
# with one simulated Kalix16, showing what it does (its kernel log).
# Extra arguments go to kalix16-machine (see `build/bin/kalix16-machine --help`).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target kalix16-machine
exec build/bin/kalix16-machine "$@"
