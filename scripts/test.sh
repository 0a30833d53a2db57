#!/usr/bin/env bash
# Configures, builds and runs every test of a preset: scripts/test.sh [default|asan|tsan|m32] [ctest args...]
set -euo pipefail
preset=${1:-default}
shift || true
cd "$(dirname "$0")/.."
case $preset in
  m32) scripts/ensure-deps.sh m32 ;;
  *) scripts/ensure-deps.sh ;;
esac
jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
# Many tests spend their time waiting on queues, so run more of them than there are cores.
ctest --preset "$preset" -j $((jobs + 4)) "$@"
