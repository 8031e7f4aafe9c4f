#!/usr/bin/env bash
# The rows of the speed goals in one run: the large packages (bench/large_bench.sh:
# install against tar -xzf and dpkg -i, remove against dpkg -P, verify against
# sha1sum -c) and the machine of 5,000 packages (bench/scale_bench.sh: query, install
# and remove, with and without the index), this build against its peers and, given a
# second build directory, an earlier build beside it against the same peer runs.
#
# Usage: bench/goals_bench.sh [build-dir] [before-build-dir]   (ROUNDS as the two take it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
export BEFORE=${2:-}
bench/large_bench.sh "$build"
echo
bench/scale_bench.sh "$build"
