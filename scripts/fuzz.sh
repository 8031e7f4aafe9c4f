#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 30) on its seeds, one
# after the other. Fails when any target finds a crash, a hang, a leak or undefined
# behaviour; the reproducer is left in BUILD_DIR/fuzz-findings/<target>/.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   Environment: FUZZ_BUILD_DIR (default
# build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
scripts/deps.sh
if ! dpkg -s clang >/dev/null 2>&1; then
  echo "Installing: clang"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q clang
fi
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVXQKRT_FUZZ=ON -DVXQKRT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j2 --target fuzzers
corpus=$build_dir/fuzz-corpus
scripts/fuzz_seeds.sh "$build_dir" "$corpus"

# Target, largest input, dictionary.
runs=(
  "package_file 16384 xml_header"
  "payload 16384 tar"
  "bundle 32768 tar"
  "database 32768 xml_header"
  "ini 8192 ini"
  "protocol 16384 protocol"
  "arguments 8192 protocol"
  "http 16384 http"
  "url 1024 http"
  "signature 4096 signature"
)
failed=()
for run in "${runs[@]}"; do
  read -r target max_len dict <<<"$run"
  if [ $# -gt 0 ] && [[ ! " $* " == *" $target "* ]]; then continue; fi
  findings=$build_dir/fuzz-findings/$target
  mkdir -p "$findings" "$corpus/$target"
  echo "== $target: $seconds s"
  seeds=(fuzz/seeds/$target)
  [ -d "${seeds[0]}" ] || seeds=()
  if ! "$build_dir/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len="$max_len" \
      -rss_limit_mb=2048 -timeout=25 -dict="fuzz/dict/$dict.dict" -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus/$target" "${seeds[@]}" \
      >"$findings/log" 2>&1; then
    failed+=("$target")
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|DONE +cov' "$findings/log" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Findings in: ${failed[*]} (see $build_dir/fuzz-findings/)" >&2
  for target in "${failed[@]}"; do tail -40 "$build_dir/fuzz-findings/$target/log" >&2; done
  exit 1
fi
echo "No findings."
