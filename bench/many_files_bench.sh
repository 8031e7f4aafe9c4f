#!/usr/bin/env bash
# Install of one signed package of many small files from the console: `vxqkrtd install`
# (signature check included) into a fresh root, best of three, warm page cache. With
# tiny files the time goes to what each item costs besides its data: header entries,
# transaction steps and their diagnostic log lines. Then every installed file is damaged
# and both `vxqkrtd verify` and the same install again record (and log) each one. Prints
# the times, the time per file and the log lines each command wrote, and what one log
# entry costs on its own (bench/log_driver).
#
# Usage: bench/many_files_bench.sh [build-dir] [file-count] [file-size-bytes]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-10000}
size=${3:-64}
vxqkrtd=$build/krtservice/vxqkrtd
vxqpkg=$build/tools/vxqpkg
log_driver=$build/bench/log_driver
for tool in "$vxqkrtd" "$vxqpkg" "$log_driver"; do
  [ -x "$tool" ] || { echo "no $tool: build first (scripts/build.sh)" >&2; exit 1; }
done
vxqkrtd=$(realpath "$vxqkrtd")
vxqpkg=$(realpath "$vxqpkg")
log_driver=$(realpath "$log_driver")

work=$(mktemp -d /tmp/vxqkrt-many-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# COUNT files of SIZE random bytes, 100 to a directory.
src=$work/src
echo "Making $count files of $size bytes..."
for ((d = 0; d * 100 < count; d++)); do
  dir=$(printf '%s/d%03d' "$src" "$d")
  mkdir -p "$dir"
  n=$((count - d * 100 < 100 ? count - d * 100 : 100))
  head -c $((n * size)) /dev/urandom | split -a 2 -d -b "$size" - "$dir/f"
done

"$vxqpkg" keygen --id KRTA --private "$work/k.pem" --public "$work/k.pub" >/dev/null
export VXQKRT_KEYS=$work/k.pub
printf '%s\n' '<KRTHeader><Name>many</Name><Version>1.0</Version><Description>Many files</Description><InstallRoot>C:\Bench\Many</InstallRoot></KRTHeader>' \
  >"$work/header.xml"
"$vxqpkg" build --header "$work/header.xml" --root "$src" -o "$work/many.pkg"
"$vxqpkg" sign --key "$work/k.pem" --id KRTA "$work/many.pkg"

root=$work/root
installed=$root/drive_c/Bench/Many
log=$root/drive_c/WINDOWS/vxqkrt.log

# timed KEY CODE COMMAND...: runs the console command on the root, checks that its
# reply starts with CODE, keeps the best time in best_KEY and the log lines it wrote in
# lines_KEY (the log starts empty).
timed() {
  local key=$1 code=$2 t0 t1
  shift 2
  rm -f "$log" "$log.old"
  cat "$work/many.pkg" >/dev/null
  sync
  t0=$EPOCHREALTIME
  VXQKRT_ROOT=$root "$vxqkrtd" "$@" >/dev/null 2>"$work/reply"
  t1=$EPOCHREALTIME
  [ "$(head -n 1 "$work/reply")" = "$code" ] ||
    { echo "$1 answered: $(head -n 3 "$work/reply")" >&2; exit 1; }
  printf -v "lines_$key" '%s' "$(cat "$log"* | wc -l)"
  local best=best_$key
  printf -v "$best" '%s' "$(echo "${!best:-999999} $t0 $t1" | awk '{ t = $3 - $2; print (t < $1) ? t : $1 }')"
}

check_installed() {
  local found
  found=$(find "$installed" -type f | wc -l)
  [ "$found" -eq "$count" ] || { echo "$found files installed, $count expected" >&2; exit 1; }
}

# Appends a byte to every installed file.
damage() { find "$installed" -type f -exec sh -c 'for f; do printf x >>"$f"; done' sh {} +; }

for _ in 1 2 3; do
  rm -rf "$root"
  mkdir -p "$root/drive_c/WINDOWS"
  timed install 0 install "$work/many.pkg"
  check_installed
  # Every file damaged: verify records (and logs) each one; the same install again
  # records each one too and installs the package anew.
  damage
  timed verify 5 verify
  timed repair 0 install "$work/many.pkg"
  check_installed
done

report() {  # report LABEL KEY
  local best=best_$2 lines=lines_$2
  echo "${!best} ${!lines}" | awk -v label="$1" -v count="$count" \
    '{ printf "%-28s %.3f s (best of 3), %6.1f us per file, %5d log lines\n", label ":", $1, $1 * 1e6 / count, $2 }'
}

# One log entry like a record of these commands: opened and closed for itself (as outside
# an operation) and written to the log an operation holds open. Best of three.
entry_us() {  # entry_us [held]
  local best=999999 us
  for _ in 1 2 3; do
    rm -f "$log" "$log.old"
    us=$(VXQKRT_ROOT=$root "$log_driver" "$count" "$@")
    best=$(echo "$best $us" | awk '{ print ($2 < $1) ? $2 : $1 }')
  done
  echo "$best"
}
entry_each=$(entry_us)
entry_held=$(entry_us held)

echo "files: $count x $size bytes"
report "install" install
report "verify of damaged copies" verify
report "install over damaged copies" repair
echo "log entry: $entry_each us opened for itself, $entry_held us into the held log"
