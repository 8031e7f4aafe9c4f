#!/usr/bin/env bash
# Install of a package of about 200 MB in 2,000 files, timed side by side with
# `tar -xzf` of the same payload in the same run. Prints both times and their ratio.
#
# Usage: bench/install_bench.sh [build-dir] [file-count] [file-size-KiB]
# Environment: CONTENT=text for compressible files (bench/make_tree.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-2000}
size_kib=${3:-100}
driver=$build/bench/install_driver
[ -x "$driver" ] || { echo "no $driver: build first (scripts/build.sh)" >&2; exit 1; }
driver=$(realpath "$driver")

work=$(mktemp -d /tmp/vxqkrt-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/src
. bench/make_tree.sh
make_tree "$src" "$count" "$size_kib"

# The payload, at gzip's default level, and a header listing every member of it.
(cd "$src" && tar --format=gnu -czf "$work/payload.tgz" d*)
tar -tzf "$work/payload.tgz" | python3 -c '
import hashlib, os, sys
src = sys.argv[1]
out = ["<KRTHeader>", "<Name>bench</Name>", "<Version>1.0</Version>",
       "<Description>Install benchmark</Description>",
       "<InstallRoot>C:\\Bench\\Tools</InstallRoot>", "<Files>"]
for name in sys.stdin.read().splitlines():
    path = os.path.join(src, name)
    entry = "<File><Name>" + name + "</Name>"
    if not name.endswith("/"):
        with open(path, "rb") as f:
            entry += "<SHASum>" + hashlib.sha1(f.read()).hexdigest() + "</SHASum>"
    entry += "<Mode>" + oct(os.stat(path).st_mode)[2:] + "</Mode></File>"
    out.append(entry)
out += ["</Files>", "</KRTHeader>"]
open(sys.argv[2], "w").write("\n".join(out) + "\n")
' "$src" "$work/header.xml"
cat "$work/header.xml" "$work/payload.tgz" > "$work/bench.pkg"
echo "Package: $(du -m "$work/bench.pkg" | cut -f1) MB, $(tar -tzf "$work/payload.tgz" | wc -l) members"
rm -rf "$src"

# Each run sets `elapsed` to its wall-clock seconds.
run_install() {
  rm -rf "$work/root"
  mkdir -p "$work/root/drive_c/WINDOWS"
  sync
  local t0=$EPOCHREALTIME
  VXQKRT_ROOT=$work/root "$driver" "$work/bench.pkg" >"$work/reply"
  local t1=$EPOCHREALTIME
  [ "$(cat "$work/reply")" = "0" ] || { echo "install answered: $(cat "$work/reply")" >&2; exit 1; }
  elapsed=$(echo "$t0 $t1" | awk '{ printf "%.6f", $2 - $1 }')
}

run_tar() {
  rm -rf "$work/tar"
  mkdir -p "$work/tar"
  sync
  local t0=$EPOCHREALTIME
  tar -xzf "$work/payload.tgz" -C "$work/tar"
  local t1=$EPOCHREALTIME
  elapsed=$(echo "$t0 $t1" | awk '{ printf "%.6f", $2 - $1 }')
}

min() { echo "$1 $2" | awk '{ print ($1 < $2) ? $1 : $2 }'; }

cat "$work/bench.pkg" >/dev/null  # warm the page cache for both
best_install=999999
best_tar=999999
for round in 1 2 3; do
  run_tar
  best_tar=$(min "$best_tar" "$elapsed")
  run_install
  best_install=$(min "$best_install" "$elapsed")
done

# The installed files must be the payload's files.
diff -r "$work/tar" "$work/root/drive_c/Bench/Tools" >/dev/null ||
  { echo "installed files differ from the payload" >&2; exit 1; }

echo "$best_tar $best_install" | awk -v count="$count" -v kib="$size_kib" '{
  printf "files: %d x %d KiB\n", count, kib
  printf "tar -xzf:               %.3f s (best of 3)\n", $1
  printf "install_driver PACKAGE: %.3f s (best of 3)\n", $2
  printf "ratio install/tar: %.2f\n", $2 / $1
}'
