#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as .clang-format says; prints the
# places that differ and fails when there are any. With --fix, formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q && apt-get install -y -q clang-format
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run -Werror "${files[@]}"
  echo "Formatting: ${#files[@]} files as .clang-format says"
fi
