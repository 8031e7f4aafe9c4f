#!/usr/bin/env bash
# The large packages, in one run: install from the console (signature check included) of
# one signed package of 2,000 files of 100 KiB of text (200 MiB, about 135 MiB of gzip)
# against `tar -xzf` of the same gzip payload and `dpkg -i` of a .deb of the same tree,
# remove against `dpkg -P`, and verify of one installed package of 2,000 files of 512 KiB
# (1 GiB) against `sha1sum -c` of the same files. Each install into a fresh root of its
# own (dpkg's own root and database, never the host's; its safe default of one fsync per
# unpacked file whatever the host's dpkg.cfg says). Prints the median of ROUNDS rounds
# (default 5) of each command's wall time with its peak RSS (GNU time's %M) and the
# ratios; warm page cache, sync before each command. The remove's time is until its
# reply; "until clean-up" adds the wait until the backups it deletes afterwards are gone.
#
# BEFORE=build-dir measures an earlier build in the same run against the same peer runs.
# Usage: bench/large_bench.sh [build-dir] [file-count] [install-KiB] [verify-KiB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-2000}
install_kib=${3:-100}
verify_kib=${4:-512}
rounds=${ROUNDS:-5}
vxqkrtd=$build/krtservice/vxqkrtd
vxqpkg=$build/tools/vxqpkg
for tool in "$vxqkrtd" "$vxqpkg"; do
  [ -x "$tool" ] || { echo "no $tool: build first (scripts/build.sh)" >&2; exit 1; }
done
for tool in dpkg dpkg-deb tar sha1sum; do
  command -v "$tool" >/dev/null || { echo "no $tool on this machine" >&2; exit 1; }
done
after=$(realpath "$vxqkrtd")
vxqpkg=$(realpath "$vxqpkg")
before=
if [ -n "${BEFORE:-}" ]; then
  [ -x "$BEFORE/krtservice/vxqkrtd" ] || { echo "no $BEFORE/krtservice/vxqkrtd" >&2; exit 1; }
  before=$(realpath "$BEFORE/krtservice/vxqkrtd")
fi
time_tool=/usr/bin/time
[ -x "$time_tool" ] || { echo "no $time_tool: apt-get install time" >&2; exit 1; }

umask 022
work=$(mktemp -d /tmp/vxqkrt-large-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }
. bench/make_tree.sh
. bench/wait_cleanup.sh
. bench/measure.sh

# ---- The install package, its payload and the .deb ----
CONTENT=text make_tree "$work/src" "$count" "$install_kib"
"$vxqpkg" keygen --type dsa --id KRTA --private "$work/k.pem" --public "$work/k.pub" \
  >/dev/null 2>&1 ||
  "$vxqpkg" keygen --id KRTA --private "$work/k.pem" --public "$work/k.pub" >/dev/null
export VXQKRT_KEYS=$work/k.pub
printf '%s\n' '<KRTHeader><Name>bench</Name><Version>1.0</Version><Description>Large benchmark</Description><InstallRoot>C:\Bench\Tools</InstallRoot></KRTHeader>' \
  >"$work/header.xml"
"$vxqpkg" build --header "$work/header.xml" --root "$work/src" -o "$work/bench.pkg"
"$vxqpkg" sign --key "$work/k.pem" --id KRTA "$work/bench.pkg"
# The package's own gzip payload: everything from the first gzip member on.
python3 - "$work/bench.pkg" "$work/payload.tgz" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
start = data.index(b"\x1f\x8b\x08", data.index(b"</KRTHeader>"))
open(sys.argv[2], "wb").write(data[start:])
PY
mkdir -p "$work/deb/DEBIAN" "$work/deb/opt"
mv "$work/src" "$work/deb/opt/bench"
printf '%s\n' 'Package: bench' 'Version: 1.0' 'Architecture: all' \
  'Maintainer: bench <bench@localhost>' 'Description: Large benchmark' >"$work/deb/DEBIAN/control"
dpkg-deb -Zgzip -z9 --root-owner-group --build "$work/deb" "$work/bench.deb" >/dev/null
rm -rf "$work/deb"
echo "package $(du -m "$work/bench.pkg" | cut -f1) MiB, .deb $(du -m "$work/bench.deb" | cut -f1) MiB"

# ---- The verify machine: one package of every file, with sums and modes ----
verify_root=$work/verify
verify_files=$verify_root/drive_c/Bench/files
mkdir -p "$verify_files" "$verify_root/drive_c/WINDOWS"
echo "Making $count files of $verify_kib KiB to verify..."
head -c $((count * verify_kib * 1024)) /dev/urandom |
  split -a 5 -d -b $((verify_kib * 1024)) - "$verify_files/f"
(cd "$verify_files" && sha1sum f*) >"$work/sha1sums"
python3 - "$verify_files" "$verify_root/drive_c/WINDOWS/vxqkrt.db" "$work/sha1sums" <<'PY'
import os, sys
files = sys.argv[1]
out = ["<KRTHeaderSet>", "\t<KRTHeader>", "\t\t<Name>", "\t\t\tbench", "\t\t</Name>",
       "\t\t<Version>", "\t\t\t1.0", "\t\t</Version>", "\t\t<Files>"]
for line in open(sys.argv[3]):
    digest, name = line.split()
    mode = oct(os.stat(os.path.join(files, name)).st_mode)[2:]
    out += ["\t\t\t<File>", "\t\t\t\t<Name>", "\t\t\t\t\tC:\\Bench\\files\\" + name,
            "\t\t\t\t</Name>", "\t\t\t\t<SHASum>", "\t\t\t\t\t" + digest, "\t\t\t\t</SHASum>",
            "\t\t\t\t<Mode>", "\t\t\t\t\t" + mode, "\t\t\t\t</Mode>", "\t\t\t</File>"]
out += ["\t\t</Files>", "\t</KRTHeader>", "</KRTHeaderSet>"]
open(sys.argv[2], "w").write("\n".join(out) + "\n")
PY
[ "$(grep -c '<SHASum>' "$verify_root/drive_c/WINDOWS/vxqkrt.db")" = "$count" ] ||
  fail "the verify database does not list $count files"

# ---- Measuring ----
tag=  # the key prefix of the build being measured
vxqkrtd_root=$work/root
installed=$vxqkrtd_root/drive_c/Bench/Tools
dpkg_root=$work/dpkg-root

# timed_vxqkrtd KEY ROOT ARGS...: the console command, whose reply must answer 0.
timed_vxqkrtd() {
  local key=$1 root=$2
  shift 2
  VXQKRT_ROOT=$root measure "$tag$key" "$vxqkrtd" "$@"
  [ "$(head -n 1 "$work/err")" = 0 ] || fail "vxqkrtd $* answered: $(head -c 300 "$work/err")"
}
fresh_dpkg_root() {
  rm -rf "$dpkg_root"
  mkdir -p "$dpkg_root"/var/lib/dpkg/{updates,info,triggers,alternatives} "$dpkg_root/var/log"
  : >"$dpkg_root/var/lib/dpkg/status"
  : >"$dpkg_root/var/lib/dpkg/available"
}
timed_dpkg() {  # timed_dpkg KEY ARGS...
  local key=$1
  shift
  measure "$key" dpkg --root="$dpkg_root" --force-script-chrootless --force-not-root \
    --log="$work/dpkg.log" --no-force-unsafe-io "$@"
  [ "$status" = 0 ] || fail "dpkg $* failed: $(head -c 300 "$work/out" "$work/err")"
}
files_under() { if [ -d "$1" ]; then find "$1" -type f | wc -l; else echo 0; fi; }
expect_files() {  # expect_files DIR COUNT
  [ "$(files_under "$1")" = "$2" ] || fail "$1: $(files_under "$1") files, $2 expected"
}

vxqkrtd_round() {
  rm -rf "$vxqkrtd_root"
  mkdir -p "$vxqkrtd_root/drive_c/WINDOWS"
  timed_vxqkrtd install "$vxqkrtd_root" install "$work/bench.pkg"
  expect_files "$installed" "$count"
  local t0=$EPOCHREALTIME
  timed_vxqkrtd remove "$vxqkrtd_root" remove bench
  expect_files "$installed" 0
  wait_cleanup "$vxqkrtd_root"
  times[${tag}remove_cleaned]+="$(awk -v s="$t0" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.6f", e - s }') "
  rss[${tag}remove_cleaned]=${rss[${tag}remove]}
  timed_vxqkrtd verify "$verify_root" verify bench
  # The hashing threads limited as on smaller machines: a copy of the program with
  # Threads of [Verify] in the vxqkrtd.ini beside it.
  local threads copy
  for threads in 2 4; do
    copy=$work/bin-$tag$threads/vxqkrtd
    if [ ! -x "$copy" ]; then
      mkdir -p "${copy%/*}"
      cp "$vxqkrtd" "$copy"
      printf '[Verify]\r\nThreads=%s\r\n' "$threads" >"${copy%/*}/vxqkrtd.ini"
    fi
    VXQKRT_ROOT=$verify_root measure "${tag}verify_$threads" "$copy" verify bench
    [ "$(head -n 1 "$work/err")" = 0 ] || fail "verify answered: $(head -c 300 "$work/err")"
  done
}
peer_round() {
  rm -rf "$work/tar"
  mkdir -p "$work/tar"
  measure tar tar -xzf "$work/payload.tgz" -C "$work/tar"
  [ "$status" = 0 ] || fail "tar -xzf failed: $(cat "$work/err")"
  expect_files "$work/tar" "$count"
  rm -rf "$work/tar"
  fresh_dpkg_root
  timed_dpkg dpkg_install -i "$work/bench.deb"
  expect_files "$dpkg_root/opt/bench" "$count"
  timed_dpkg dpkg_remove -P bench
  expect_files "$dpkg_root/opt/bench" 0
  measure sha1sum sh -c "cd '$verify_files' && sha1sum -c --quiet '$work/sha1sums'"
  [ "$status" = 0 ] || fail "sha1sum -c failed: $(head -c 300 "$work/out")"
}

cat "$work/bench.pkg" "$work/bench.deb" "$work/payload.tgz" >/dev/null
(cd "$verify_files" && cat f* >/dev/null)
echo "Measuring, $rounds rounds..."
for ((round = 1; round <= rounds; ++round)); do
  tag=
  vxqkrtd=$after
  vxqkrtd_round
  if [ -n "$before" ]; then
    tag=before_
    vxqkrtd=$before
    vxqkrtd_round
  fi
  peer_round
done

# ---- Report ----
echo
echo "install: $count files of $install_kib KiB (text); verify: $count files of $verify_kib KiB;"
echo "median of $rounds rounds, warm page cache; ratios are vxqkrtd/peer; $(nproc) cores."
[ -z "$before" ] || echo "before: $before"
table_head peer
row "install, against tar -xzf" install tar
row "install, against dpkg -i" install dpkg_install
row "remove, against dpkg -P" remove dpkg_remove
row "  until clean-up" remove_cleaned dpkg_remove
row "verify, against sha1sum -c" verify sha1sum
row "  2 threads" verify_2 sha1sum
row "  4 threads" verify_4 sha1sum
