#!/usr/bin/env bash
# Builds the tree and runs the whole test suite. Same environment as build.sh; extra
# arguments go to ctest (for example -L slow, or -LE slow for the quick suite).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j2 "$@"
