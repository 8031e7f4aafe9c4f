#!/usr/bin/env bash
# vxqkrtd against dpkg on a machine with many installed packages, in one run.
#
# One package list (names, versions, file counts) gives both machines: 5,000 packages of
# 10 small files each, the files really on disk (X:\bench\pkgNNNNN\ for vxqkrtd,
# /opt/bench/pkgNNNNN/ for dpkg) and the databases written directly as each tool writes
# them: vxqkrtd's C:\WINDOWS\vxqkrt.db, dpkg's status and info/*.list and *.md5sums.
# Before measuring, the generators are checked against real installs of the list's first
# two packages by both tools, and the generated machines against `vxqkrtd verify`,
# `vxqkrtd query`, `dpkg-query -W` and `dpkg --verify`.
#
# Timed, each on its own root: query of all packages and of one name (also without
# vxqkrtd's index); install (also without the index) and remove of a package of one file
# on the full machine (every round starts from the same databases); remove and install of a package of 2,000 files of 1 KiB on an empty machine.
# Prints the median wall time of ROUNDS rounds (default 5), the peak RSS of each command
# (GNU time's %M: the process and the children it waited for) and the ratios
# vxqkrtd/dpkg. dpkg runs on a root of its own with --no-force-unsafe-io, as
# dpkg_bench.sh runs it, and once more with --force-unsafe-io.
#
# KEEP=1 leaves the generated machine in place and prints its path and how to profile a
# query on it; with ROUNDS=0 nothing is timed. BEFORE=build-dir measures a second build
# (an earlier version) in the same run, on the same machine and against the same dpkg
# runs, each round running every command of one build before the other's; the table
# then shows its medians, RSS and time ratios beside this build's.
#
# Usage: bench/scale_bench.sh [build-dir] [packages] [files-per-package] [big-files]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
packages=${2:-5000}
files_per_package=${3:-10}
big_files=${4:-2000}
rounds=${ROUNDS:-5}
vxqkrtd=$build/krtservice/vxqkrtd
vxqpkg=$build/tools/vxqpkg
for tool in "$vxqkrtd" "$vxqpkg"; do
  [ -x "$tool" ] || { echo "no $tool: build first (scripts/build.sh)" >&2; exit 1; }
done
for tool in dpkg dpkg-deb dpkg-query; do
  command -v "$tool" >/dev/null || { echo "no $tool on this machine" >&2; exit 1; }
done
vxqkrtd=$(realpath "$vxqkrtd")
vxqpkg=$(realpath "$vxqpkg")
after=$vxqkrtd
before=
if [ -n "${BEFORE:-}" ]; then
  [ -x "$BEFORE/krtservice/vxqkrtd" ] || { echo "no $BEFORE/krtservice/vxqkrtd" >&2; exit 1; }
  before=$(realpath "$BEFORE/krtservice/vxqkrtd")
fi

# GNU time reports the peak RSS; Debian ships it in the package `time`.
time_tool=/usr/bin/time
if [ ! -x "$time_tool" ]; then
  [ "$(id -u)" = 0 ] || { echo "no $time_tool: apt-get install time" >&2; exit 1; }
  echo "Installing the package time (GNU time, for the peak RSS)..."
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q time >/dev/null
fi

umask 022
work=$(mktemp -d /tmp/vxqkrt-scale-bench.XXXXXX)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

description="Scale benchmark"
maintainer="bench <bench@localhost>"

# make_list COUNT FILES: the package list, one "name version file-count" a line.
make_list() {
  awk -v count="$1" -v files="$2" \
    'BEGIN { for (i = 1; i <= count; ++i) printf "pkg%05d 1.0 %d\n", i, files }'
}

# file_paths LIST: NAME/fNN of every file of every listed package, in list order.
file_paths() {
  awk '{ for (i = 0; i < $3; ++i) printf "%s/f%02d\n", $1, i }' "$1"
}

# write_files LIST DIR: DIR/NAME/fNN for every listed package, a short line each.
write_files() {
  awk -v dir="$2" '{ print dir "/" $1 }' "$1" | xargs mkdir -p
  file_paths "$1" | awk -v dir="$2" '{
    path = dir "/" $0
    print $0 >path
    close(path)
  }'
}

# sums TOOL LIST DIR: "SUM  NAME/fNN" for every listed file under DIR.
sums() {
  file_paths "$2" | (cd "$3" && xargs "$1")
}

# make_vxqkrtd_db LIST SHA1SUMS FILE: the database vxqkrtd writes after installing the
# listed packages one by one in list order, each under X:\bench\NAME, mode 0644 files.
make_vxqkrtd_db() {
  awk -v description="$description" '
    function element(depth, tag, value,   indent) {
      indent = substr("\t\t\t\t\t\t", 1, depth)
      print indent "<" tag ">\n" indent "\t" value "\n" indent "</" tag ">"
    }
    FNR == NR { sum[$2] = $1; next }
    FNR == 1 { print "<KRTHeaderSet>" }
    {
      root = "X:\\bench\\" $1
      print "\t<KRTHeader>"
      element(2, "Name", $1)
      element(2, "Version", $2)
      element(2, "Description", description)
      element(2, "InstallRoot", root)
      print "\t\t<Files>"
      for (i = 0; i < $3; ++i) {
        file = sprintf("f%02d", i)
        print "\t\t\t<File>"
        element(4, "Name", root "\\" file)
        element(4, "SHASum", sum[$1 "/" file])
        element(4, "Mode", "100644")
        print "\t\t\t</File>"
      }
      print "\t\t</Files>\n\t</KRTHeader>"
    }
    END { print "</KRTHeaderSet>" }' "$2" "$1" >"$3"
}

# make_dpkg_db LIST MD5SUMS ADMINDIR: what dpkg leaves in ADMINDIR after installing the
# listed packages, each under /opt/bench/NAME: status, info/NAME.list and NAME.md5sums.
make_dpkg_db() {
  local admin=$3
  mkdir -p "$admin"/{updates,info,triggers,alternatives}
  : >"$admin/available"
  echo 1 >"$admin/info/format"
  awk -v admin="$admin" -v description="$description" -v maintainer="$maintainer" '
    FNR == NR { sum[$2] = $1; next }
    {
      printf "Package: %s\nStatus: install ok installed\nMaintainer: %s\n", $1, maintainer
      printf "Architecture: all\nVersion: %s\nDescription: %s\n\n", $2, description
      list = admin "/info/" $1 ".list"
      md5sums = admin "/info/" $1 ".md5sums"
      print "/.\n/opt\n/opt/bench\n/opt/bench/" $1 >list
      for (i = 0; i < $3; ++i) {
        file = sprintf("%s/f%02d", $1, i)
        print "/opt/bench/" file >list
        print sum[file] "  opt/bench/" file >md5sums
      }
      close(list)
      close(md5sums)
    }' "$2" "$1" >"$admin/status"
}

# build_pkg NAME DIR: $work/NAME.pkg of DIR's files, installed to X:\bench\NAME, signed
# with the throwaway key.
build_pkg() {
  printf '%s\n' "<KRTHeader><Name>$1</Name><Version>1.0</Version><Description>$description</Description><InstallRoot>X:\\bench\\$1</InstallRoot></KRTHeader>" \
    >"$work/header.xml"
  "$vxqpkg" build --header "$work/header.xml" --root "$2" -o "$work/$1.pkg"
  "$vxqpkg" sign --key "$work/k.pem" --id KRTA "$work/$1.pkg"
}

# build_deb NAME DIR: $work/NAME.deb of DIR's files under /opt/bench/NAME, gzip level 9
# like vxqpkg's payload.
build_deb() {
  local stage=$work/deb-stage
  rm -rf "$stage"
  mkdir -p "$stage/DEBIAN" "$stage/opt/bench"
  cp -a "$2" "$stage/opt/bench/$1"
  printf '%s\n' "Package: $1" 'Version: 1.0' 'Architecture: all' \
    "Maintainer: $maintainer" "Description: $description" >"$stage/DEBIAN/control"
  dpkg-deb -Zgzip -z9 --root-owner-group --build "$stage" "$work/$1.deb" >/dev/null
  rm -rf "$stage"
}

# fresh_vxqkrtd_root DIR / fresh_dpkg_root DIR: empty machines.
fresh_vxqkrtd_root() {
  rm -rf "$1"
  mkdir -p "$1/drive_c/WINDOWS" "$1/drive_x"
}
fresh_dpkg_root() {
  rm -rf "$1"
  mkdir -p "$1"/var/lib/dpkg/{updates,info,triggers,alternatives} "$1/var/log"
  : >"$1/var/lib/dpkg/status"
  : >"$1/var/lib/dpkg/available"
}

# Untimed commands on a given root; the reply's code, or dpkg's status, must be 0.
vxqkrtd_on() {  # vxqkrtd_on ROOT ARGS...
  local root=$1
  shift
  VXQKRT_ROOT=$root "$vxqkrtd" "$@" >/dev/null 2>"$work/reply"
  [ "$(head -n 1 "$work/reply")" = 0 ] || fail "vxqkrtd $* answered: $(head -c 300 "$work/reply")"
}
dpkg_options() {  # dpkg_options ROOT: how dpkg runs on a root of its own
  echo "--root=$1 --force-script-chrootless --force-not-root --log=$work/dpkg.log"
}
dpkg_on() {  # dpkg_on ROOT ARGS...
  local root=$1
  shift
  # shellcheck disable=SC2046
  dpkg $(dpkg_options "$root") "$@" >"$work/dpkg.out" 2>&1 ||
    fail "dpkg $* failed: $(head -c 300 "$work/dpkg.out")"
}

# The throwaway key, trusted through VXQKRT_KEYS: DSA, which every version checks.
"$vxqpkg" keygen --type dsa --id KRTA --private "$work/k.pem" --public "$work/k.pub" \
  >/dev/null 2>&1 ||
  "$vxqpkg" keygen --id KRTA --private "$work/k.pem" --public "$work/k.pub" >/dev/null
export VXQKRT_KEYS=$work/k.pub

# ---- The machine of many packages ----
list=$work/packages.list
machine_v=$work/machine/vxqkrtd
machine_d=$work/machine/dpkg
admin=$machine_d/var/lib/dpkg
echo "Generating $packages packages of $files_per_package files for both tools..."
t0=$EPOCHREALTIME
make_list "$packages" "$files_per_package" >"$list"
fresh_vxqkrtd_root "$machine_v"
fresh_dpkg_root "$machine_d"
write_files "$list" "$machine_v/drive_x/bench"
mkdir -p "$machine_d/opt"
cp -a "$machine_v/drive_x/bench" "$machine_d/opt/bench"
sums sha1sum "$list" "$machine_v/drive_x/bench" >"$work/sha1sums"
sums md5sum "$list" "$machine_v/drive_x/bench" >"$work/md5sums"
make_vxqkrtd_db "$list" "$work/sha1sums" "$machine_v/drive_c/WINDOWS/vxqkrt.db"
make_dpkg_db "$list" "$work/md5sums" "$admin"
generated=$(awk -v s="$t0" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.1f", e - s }')
echo "Generated in $generated s."

# check_generators: the list's first two packages installed one by one by each tool
# leave exactly the databases and files the generators make for them.
check_generators() {
  local two=$work/two.list real_v=$work/real/vxqkrtd real_d=$work/real/dpkg name
  head -n 2 "$list" >"$two"
  fresh_vxqkrtd_root "$real_v"
  fresh_dpkg_root "$real_d"
  for name in $(cut -d' ' -f1 "$two"); do
    build_pkg "$name" "$machine_v/drive_x/bench/$name"
    build_deb "$name" "$machine_v/drive_x/bench/$name"
    vxqkrtd_on "$real_v" install "$work/$name.pkg"
    dpkg_on "$real_d" --no-force-unsafe-io -i "$work/$name.deb"
    diff -r "$real_v/drive_x/bench/$name" "$machine_v/drive_x/bench/$name" ||
      fail "vxqkrtd installed other files for $name"
    diff -r "$real_d/opt/bench/$name" "$machine_d/opt/bench/$name" ||
      fail "dpkg installed other files for $name"
  done
  make_vxqkrtd_db "$two" "$work/sha1sums" "$work/two.db"
  cmp "$real_v/drive_c/WINDOWS/vxqkrt.db" "$work/two.db" ||
    fail "the generated vxqkrtd database differs from the one vxqkrtd wrote"
  make_dpkg_db "$two" "$work/md5sums" "$work/two-admin"
  diff "$real_d/var/lib/dpkg/status" "$work/two-admin/status" ||
    fail "the generated dpkg status differs from the one dpkg wrote"
  diff -r "$real_d/var/lib/dpkg/info" "$work/two-admin/info" ||
    fail "the generated dpkg info differs from the one dpkg wrote"
  rm -rf "$work/real" "$work/two-admin" "$work/two.db" "$work"/pkg*.pkg "$work"/pkg*.deb
}

# check_machine: both tools read the generated machine as their own.
check_machine() {
  vxqkrtd_on "$machine_v" verify
  vxqkrtd_on "$machine_v" query
  [ "$(tail -n +2 "$work/reply" | wc -l)" = "$packages" ] || fail "vxqkrtd query: not $packages"
  [ "$(dpkg-query --admindir="$admin" -W | wc -l)" = "$packages" ] ||
    fail "dpkg-query -W: not $packages packages"
  dpkg_on "$machine_d" --verify
  [ ! -s "$work/dpkg.out" ] || fail "dpkg --verify: $(head -c 300 "$work/dpkg.out")"
  rm -f "$machine_v/drive_c/WINDOWS/vxqkrt.log" "$work/dpkg.log"
}

check_generators
check_machine
echo "Checked: the generators write what real installs of two packages wrote; on the"
echo "generated machine vxqkrtd verify answers 0, both queries list $packages, dpkg --verify is clean."
cp "$machine_v/drive_c/WINDOWS/vxqkrt.db" "$work/machine.db"
cp "$admin/status" "$work/machine.status"

# restore_machine: the databases as generated, whatever the last round left. A database
# that is already as generated stays untouched: a copy is a new file, for which vxqkrtd
# would rebuild its index on the next command, as after any change by hand.
restore_machine() {
  cmp -s "$work/machine.db" "$machine_v/drive_c/WINDOWS/vxqkrt.db" ||
    cp "$work/machine.db" "$machine_v/drive_c/WINDOWS/vxqkrt.db"
  rm -f "$machine_v/drive_c/WINDOWS/vxqkrt.log" "$work/dpkg.log"
  cmp -s "$work/machine.status" "$admin/status" || cp "$work/machine.status" "$admin/status"
  : >"$admin/available"
  [ ! -e "$admin/info/small.list" ] || fail "dpkg left small installed"
}

keep_machine() {
  [ "${KEEP:-0}" = 1 ] || return 0
  restore_machine
  echo
  echo "KEEP=1: the generated machine stays in $work/machine"
  echo "  VXQKRT_ROOT=$machine_v perf record -g $vxqkrtd query"
  echo "  perf record -g dpkg-query --admindir=$admin -W"
  echo "Remove it with: rm -rf $work"
}

if [ "$rounds" -lt 1 ]; then
  keep_machine
  exit 0
fi

# ---- The packages that come and go ----
mkdir -p "$work/src/small"
echo small 1.0 1 >"$work/small.list"
write_files "$work/small.list" "$work/src"
build_pkg small "$work/src/small"
build_deb small "$work/src/small"
. bench/make_tree.sh
. bench/wait_cleanup.sh
make_tree "$work/src/big" "$big_files" 1 >/dev/null
build_pkg big "$work/src/big"
build_deb big "$work/src/big"

# ---- Measuring ----
. bench/measure.sh
tag=  # the key prefix of the build being measured

# timed_vxqkrtd KEY ROOT ARGS...: the console command, whose reply must answer 0.
timed_vxqkrtd() {
  local key=$1 root=$2
  shift 2
  VXQKRT_ROOT=$root measure "$tag$key" "$vxqkrtd" "$@"
  [ "$(head -n 1 "$work/err")" = 0 ] || fail "vxqkrtd $* answered: $(head -c 300 "$work/err")"
  wait_cleanup "$root"
}

# timed_dpkg KEY ROOT ARGS...: dpkg on its own root, which must succeed.
timed_dpkg() {
  local key=$1 root=$2
  shift 2
  # shellcheck disable=SC2046
  measure "$key" dpkg $(dpkg_options "$root") "$@"
  [ "$status" = 0 ] || fail "dpkg $* failed: $(head -c 300 "$work/out" "$work/err")"
}

# timed_query KEY ARGS...: dpkg-query on the machine's database, which must succeed.
timed_query() {
  local key=$1
  shift
  measure "$key" dpkg-query --admindir="$admin" "$@"
  [ "$status" = 0 ] || fail "dpkg-query $* failed: $(head -c 300 "$work/err")"
}

# count_files DIR: the regular files under DIR (0 when it is gone).
count_files() {
  if [ -d "$1" ]; then find "$1" -type f | wc -l; else echo 0; fi
}
expect_files() {  # expect_files DIR COUNT
  local found
  found=$(count_files "$1")
  [ "$found" = "$2" ] || fail "$1: $found files, $2 expected"
}

one=pkg$(printf '%05d' $(((packages + 1) / 2)))
query_round() {
  # Without its index (deleted, or the database changed by hand) vxqkrtd reads the
  # whole database and writes the index again.
  rm -f "$machine_v/cache/vxqkrt.idx"
  timed_vxqkrtd vxqkrtd_query_rebuild "$machine_v" query
  timed_vxqkrtd vxqkrtd_query "$machine_v" query
  [ "$(tail -n +2 "$work/err" | wc -l)" = "$packages" ] || fail "vxqkrtd query: not $packages"
  timed_vxqkrtd vxqkrtd_query_one "$machine_v" query "$one"
  [ "$(tail -n +2 "$work/err" | cut -d, -f2)" = "$one" ] || fail "vxqkrtd query $one"
}
query_round_dpkg() {
  timed_query dpkg_query -W
  [ "$(wc -l <"$work/out")" = "$packages" ] || fail "dpkg-query -W: not $packages"
  timed_query dpkg_query_one -W "$one"
  [ "$(cut -f1 "$work/out")" = "$one" ] || fail "dpkg-query -W $one"
}

small_round() {
  local small_v=$machine_v/drive_x/bench/small
  # Right after the database was replaced, with no index naming it yet.
  restore_machine
  rm -f "$machine_v/cache/vxqkrt.idx"
  timed_vxqkrtd vxqkrtd_install_small_cold "$machine_v" install "$work/small.pkg"
  expect_files "$small_v" 1
  vxqkrtd_on "$machine_v" remove small
  expect_files "$small_v" 0
  wait_cleanup "$machine_v"
  restore_machine
  timed_vxqkrtd vxqkrtd_install_small "$machine_v" install "$work/small.pkg"
  expect_files "$small_v" 1
  timed_vxqkrtd vxqkrtd_remove_small "$machine_v" remove small
  expect_files "$small_v" 0
}
small_round_dpkg() {
  local small_d=$machine_d/opt/bench/small
  timed_dpkg dpkg_install_small "$machine_d" --no-force-unsafe-io -i "$work/small.deb"
  expect_files "$small_d" 1
  timed_dpkg dpkg_remove_small "$machine_d" -P small
  expect_files "$small_d" 0
  restore_machine
  timed_dpkg dpkg_install_small_unsafe "$machine_d" --force-unsafe-io -i "$work/small.deb"
  expect_files "$small_d" 1
  dpkg_on "$machine_d" -P small
}

big_round() {
  local empty_v=$work/empty/vxqkrtd
  fresh_vxqkrtd_root "$empty_v"
  timed_vxqkrtd vxqkrtd_install_big "$empty_v" install "$work/big.pkg"
  expect_files "$empty_v/drive_x/bench/big" "$big_files"
  timed_vxqkrtd vxqkrtd_remove_big "$empty_v" remove big
  expect_files "$empty_v/drive_x/bench/big" 0
  rm -rf "$empty_v"
}
big_round_dpkg() {
  local empty_d=$work/empty/dpkg
  fresh_dpkg_root "$empty_d"
  timed_dpkg dpkg_install_big "$empty_d" --no-force-unsafe-io -i "$work/big.deb"
  expect_files "$empty_d/opt/bench/big" "$big_files"
  timed_dpkg dpkg_remove_big "$empty_d" -P big
  expect_files "$empty_d/opt/bench/big" 0
  fresh_dpkg_root "$empty_d"
  timed_dpkg dpkg_install_big_unsafe "$empty_d" --force-unsafe-io -i "$work/big.deb"
  expect_files "$empty_d/opt/bench/big" "$big_files"
  rm -rf "$empty_d"
}

# every_build ROUND: the round for this build (keys as they are) and the earlier one
# (keys before_...), each whole, so that each finds the index it wrote itself.
every_build() {
  tag=
  vxqkrtd=$after
  "$1"
  if [ -n "$before" ]; then
    tag=before_
    vxqkrtd=$before
    "$1"
    tag=
    vxqkrtd=$after
  fi
}

echo "Measuring, $rounds rounds..."
for ((round = 1; round <= rounds; ++round)); do
  every_build query_round
  query_round_dpkg
  every_build small_round
  small_round_dpkg
  every_build big_round
  big_round_dpkg
done

# ---- Report ----
cat <<EOF

Machine: $packages packages of $files_per_package files (one short line each) under
X:\\bench\\pkgNNNNN\\ and /opt/bench/pkgNNNNN/, generated in $generated s. "small" is one
file; "big" is $big_files files of 1 KiB of random data in 20 directories (small files to
keep the run short). Median of $rounds rounds, wall clock including the GNU time wrapper,
warm page cache, sync before each command; RSS is the peak resident set (%M) of the
command and the children it waited for (dpkg-deb for dpkg -i). dpkg runs with
--no-force-unsafe-io unless the row says otherwise. Ratios are vxqkrtd/dpkg.

EOF
[ -z "$before" ] || echo "before: $before"
table_head dpkg
row "query all ($packages installed)" vxqkrtd_query dpkg_query
row "  without vxqkrtd's index" vxqkrtd_query_rebuild dpkg_query
row "query one name ($one)" vxqkrtd_query_one dpkg_query_one
row "install small ($packages installed)" vxqkrtd_install_small dpkg_install_small
row "  dpkg --force-unsafe-io" vxqkrtd_install_small dpkg_install_small_unsafe
row "  without vxqkrtd's index" vxqkrtd_install_small_cold dpkg_install_small
row "remove small ($packages installed)" vxqkrtd_remove_small dpkg_remove_small
row "remove big (empty machine)" vxqkrtd_remove_big dpkg_remove_big
row "install big (empty machine)" vxqkrtd_install_big dpkg_install_big
row "  dpkg --force-unsafe-io" vxqkrtd_install_big dpkg_install_big_unsafe
keep_machine
