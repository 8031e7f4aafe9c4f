#!/usr/bin/env bash
# Install and remove of one package of about 200 MB in 2,000 files from the console,
# `vxqkrtd install` (signature check included) and `vxqkrtd remove` against
# `dpkg -i` and `dpkg -r` of a .deb made from the same tree, each into a fresh root of
# its own (the host's dpkg database and log are never touched). dpkg runs with its safe
# default of one fsync per unpacked file whatever the host's dpkg.cfg says, and once more
# with --force-unsafe-io, which writes as vxqkrtd does. Prints both times per operation
# and their ratios. Drops the page cache before each command when allowed (root).
#
# Usage: bench/dpkg_bench.sh [build-dir] [file-count] [file-size-KiB]
# Environment: CONTENT=text for compressible files (bench/make_tree.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-2000}
size_kib=${3:-100}
vxqkrtd=$build/krtservice/vxqkrtd
vxqpkg=$build/tools/vxqpkg
for tool in "$vxqkrtd" "$vxqpkg"; do
  [ -x "$tool" ] || { echo "no $tool: build first (scripts/build.sh)" >&2; exit 1; }
done
for tool in dpkg dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "no $tool on this machine" >&2; exit 1; }
done
vxqkrtd=$(realpath "$vxqkrtd")
vxqpkg=$(realpath "$vxqpkg")

work=$(mktemp -d /tmp/vxqkrt-dpkg-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/src
. bench/make_tree.sh
. bench/wait_cleanup.sh
make_tree "$src" "$count" "$size_kib"

# What every install must produce: the file count, one file's sum, one executable.
sample=$(cd "$src" && find . -type f | sort | tail -n 1)
sample_sum=$(sha1sum <"$src/$sample" | cut -d' ' -f1)
executable=d00/f0000

# The signed package, with a throwaway key that VXQKRT_KEYS makes the trusted KRTA.
"$vxqpkg" keygen --id KRTA --private "$work/k.pem" --public "$work/k.pub" >/dev/null
export VXQKRT_KEYS=$work/k.pub
printf '%s\n' '<KRTHeader><Name>bench</Name><Version>1.0</Version><Description>Install benchmark</Description><InstallRoot>C:\Bench\Tools</InstallRoot></KRTHeader>' \
  >"$work/header.xml"
"$vxqpkg" build --header "$work/header.xml" --root "$src" -o "$work/bench.pkg"
"$vxqpkg" sign --key "$work/k.pem" --id KRTA "$work/bench.pkg"

# The .deb of the same tree under /opt/bench, gzip at level 9 like vxqpkg's payload.
deb=$work/deb
mkdir -p "$deb/DEBIAN" "$deb/opt"
mv "$src" "$deb/opt/bench"
printf '%s\n' 'Package: bench' 'Version: 1.0' 'Architecture: all' \
  'Maintainer: bench <bench@localhost>' 'Description: Install benchmark' >"$deb/DEBIAN/control"
dpkg-deb -Zgzip -z9 --root-owner-group --build "$deb" "$work/bench.deb" >/dev/null
rm -rf "$deb"
echo "vxqkrtd package: $(du -m "$work/bench.pkg" | cut -f1) MB (gzip level 9, as vxqpkg builds)"
echo "dpkg package:    $(du -m "$work/bench.deb" | cut -f1) MB (gzip level 9, dpkg-deb -Zgzip -z9)"

# Cold page cache before each timed command where the kernel lets us, else warm.
if { sync && echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
  cache=cold
  settle() { sync; echo 3 >/proc/sys/vm/drop_caches; }
else
  cache=warm
  settle() { sync; cat "$work/bench.pkg" "$work/bench.deb" >/dev/null; }
fi

# timed COMMAND...: runs it after settle(), sets `elapsed` to its wall-clock seconds and
# `synced` to the seconds until a following sync has written everything it left dirty.
timed() {
  settle
  local t0=$EPOCHREALTIME
  "$@"
  local t1=$EPOCHREALTIME
  sync
  local t2=$EPOCHREALTIME
  elapsed=$(echo "$t0 $t1" | awk '{ printf "%.6f", $2 - $1 }')
  synced=$(echo "$t0 $t2" | awk '{ printf "%.6f", $2 - $1 }')
}

fail() { echo "$*" >&2; exit 1; }

# check_installed DIR: the package's files all arrived, whole, executables executable.
check_installed() {
  local found
  found=$(find "$1" -type f | wc -l)
  [ "$found" -eq "$count" ] || fail "$1: $found files installed, $count expected"
  [ "$(sha1sum <"$1/$sample" | cut -d' ' -f1)" = "$sample_sum" ] || fail "$1/$sample differs"
  [ "$(stat -c %a "$1/$executable")" = 755 ] || fail "$1/$executable is not mode 755"
}

# check_removed DIR: none of the package's files is left.
check_removed() {
  [ ! -d "$1" ] || [ -z "$(find "$1" -type f)" ] || fail "$1: files left after remove"
}

# vxqkrtd ARGS...: runs the console command on the fresh root; its reply's first line,
# the result code, must be 0.
vxqkrtd_root=$work/vxqkrtd-root
vxqkrtd() {
  VXQKRT_ROOT=$vxqkrtd_root "$vxqkrtd" "$@" >/dev/null 2>"$work/reply"
  [ "$(head -n 1 "$work/reply")" = 0 ] || fail "vxqkrtd $* answered: $(cat "$work/reply")"
}

# dpkg_in_root ARGS...: dpkg on its own root, database and log. The host's dpkg.cfg may
# set force-unsafe-io (container images often do); callers say which they measure.
dpkg_root=$work/dpkg-root
dpkg_in_root() {
  dpkg --root="$dpkg_root" --force-script-chrootless --force-not-root \
    --log="$work/dpkg.log" "$@" >"$work/dpkg.out" 2>&1 ||
    fail "dpkg $* failed: $(cat "$work/dpkg.out")"
}

fresh_dpkg_root() {
  rm -rf "$dpkg_root" "$work/dpkg.log"
  mkdir -p "$dpkg_root"/var/lib/dpkg/{updates,info,triggers,alternatives} "$dpkg_root/var/log"
  : >"$dpkg_root/var/lib/dpkg/status"
  : >"$dpkg_root/var/lib/dpkg/available"
}

fresh_roots() {
  rm -rf "$vxqkrtd_root"
  mkdir -p "$vxqkrtd_root/drive_c/WINDOWS"
  fresh_dpkg_root
}

declare -A best
keep_best() {  # keep_best KEY SECONDS
  best[$1]=$(echo "${best[$1]:-999999} $2" | awk '{ print ($1 < $2) ? $1 : $2 }')
}

installed_vxqkrtd=$vxqkrtd_root/drive_c/Bench/Tools
installed_dpkg=$dpkg_root/opt/bench
safe_io=--no-force-unsafe-io  # dpkg's own default: each unpacked file is fsynced
for round in 1 2 3; do
  fresh_roots

  timed vxqkrtd install "$work/bench.pkg"
  keep_best vxqkrtd_install "$elapsed"
  keep_best vxqkrtd_install_sync "$synced"
  check_installed "$installed_vxqkrtd"

  timed dpkg_in_root $safe_io -i "$work/bench.deb"
  keep_best dpkg_install "$elapsed"
  keep_best dpkg_install_sync "$synced"
  check_installed "$installed_dpkg"

  timed vxqkrtd remove bench
  keep_best vxqkrtd_remove "$elapsed"
  check_removed "$installed_vxqkrtd"
  # The reply comes before the backups are deleted; dpkg deletes before it ends.
  wait_cleanup "$vxqkrtd_root"
  keep_best vxqkrtd_remove_cleaned "$(echo "$elapsed $cleanup_wait" | awk '{ print $1 + $2 }')"

  timed dpkg_in_root $safe_io -P bench
  keep_best dpkg_remove "$elapsed"
  check_removed "$installed_dpkg"

  # dpkg without its per-file fsync.
  fresh_dpkg_root
  timed dpkg_in_root --force-unsafe-io -i "$work/bench.deb"
  keep_best dpkg_install_unsafe "$elapsed"
  check_installed "$installed_dpkg"

  timed dpkg_in_root --force-unsafe-io -P bench
  keep_best dpkg_remove_unsafe "$elapsed"
  check_removed "$installed_dpkg"
done

report() {  # report LABEL VXQKRTD-SECONDS DPKG-SECONDS
  echo "$2 $3" | awk -v label="$1" \
    '{ printf "%-34s vxqkrtd %.2f s, dpkg %.2f s, ratio %.2f\n", label ":", $1, $2, $1 / $2 }'
}
echo "files: $count x $size_kib KiB; best of 3, $cache page cache, sync before each command"
report "install, dpkg --no-force-unsafe-io" "${best[vxqkrtd_install]}" "${best[dpkg_install]}"
report "remove, dpkg --no-force-unsafe-io -P" "${best[vxqkrtd_remove]}" "${best[dpkg_remove]}"
report "remove until its clean-up ended" "${best[vxqkrtd_remove_cleaned]}" "${best[dpkg_remove]}"
report "install then sync" "${best[vxqkrtd_install_sync]}" "${best[dpkg_install_sync]}"
report "install, dpkg --force-unsafe-io" "${best[vxqkrtd_install]}" "${best[dpkg_install_unsafe]}"
report "remove, dpkg --force-unsafe-io -P" "${best[vxqkrtd_remove]}" "${best[dpkg_remove_unsafe]}"
