#!/usr/bin/env bash
# Builds the tree and runs the main program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
./build/krtservice/vxqkrtd -version
