#!/usr/bin/env bash
# Cross-builds the tree for Windows (scripts/build-windows.sh) and runs its unit tests
# under Wine, in a Wine prefix of its own under the build directory, then the end-to-end
# smoke test (scripts/smoke-windows.sh, which uses port 54253 and the Linux vxqpkg and
# vxqcli, built first when missing). A wineserver is kept running for the unit tests, so
# that each test program starts at once; it is ended afterwards, also on failure. Extra
# arguments go to ctest.
# Environment: BUILD_DIR (default build-windows), LINUX_BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-windows}
BUILD_DIR=$build_dir scripts/build-windows.sh
export WINEPREFIX=$PWD/$build_dir/wine-prefix WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# The prefix is this build's own: a server left behind by an earlier run goes first.
wineserver -k 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i >/dev/null 2>&1
start=$(date +%s)
ctest --test-dir "$build_dir" -j2 --output-on-failure "$@"
echo "Windows unit tests under Wine: $(($(date +%s) - start)) s"
wineserver -k 2>/dev/null || true

linux_build=${LINUX_BUILD_DIR:-build}
if [ ! -x "$linux_build/tools/vxqpkg" ] || [ ! -x "$linux_build/tools/vxqcli" ]; then
  BUILD_DIR=$linux_build scripts/build.sh
fi
WIN_BUILD_DIR=$build_dir BUILD_DIR=$linux_build scripts/smoke-windows.sh
