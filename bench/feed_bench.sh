#!/usr/bin/env bash
# Resolving an upgrade against a large feed: 200 installed packages, a feed of 10,000
# entries served by nginx on 127.0.0.1 that offers a newer version of each of them (and
# 9,800 packages of other names). Times `vxqkrtd refresh` (fetch and check the index),
# `vxqkrtd available` (read the accepted index and list it) and `vxqkrtd upgrade` (all of
# it: refresh, resolution, 200 downloads into the cache, one install transaction), and
# prints what the upgrade's log says the refresh, the reading of the catalog and the
# resolution took. Best of ROUNDS (default 3), each upgrade from the same machine; the
# second upgrade of a round finds its files in the cache.
#
# Usage: bench/feed_bench.sh [build-dir] [installed] [entries]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
installed=${2:-200}
entries=${3:-10000}
rounds=${ROUNDS:-3}
vxqkrtd=$(realpath "$build/krtservice/vxqkrtd")
vxqpkg=$(realpath "$build/tools/vxqpkg")
command -v nginx >/dev/null || { echo "no nginx (scripts/deps.sh installs it)" >&2; exit 1; }
work=$(mktemp -d /tmp/vxqkrt-feed-bench.XXXXXX)
. scripts/loopback_nginx.sh
trap 'stop_nginx; rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

"$vxqpkg" keygen --id KRTA --private "$work/k.pem" --public "$work/k.pub" >/dev/null
export VXQKRT_KEYS=$work/k.pub
feed=$work/www/main
mkdir -p "$feed" "$work/v1" "$work/src"
echo "Building $installed packages in two versions..."
build() {  # build NAME VERSION OUT
  mkdir -p "$work/src/$1"
  echo "$1 $2" >"$work/src/$1/$1.txt"
  printf '<KRTHeader><Name>%s</Name><Version>%s</Version><Description>Feed benchmark</Description><InstallRoot>C:\\Bench\\%s</InstallRoot></KRTHeader>\n' \
    "$1" "$2" "$1" >"$work/h.xml"
  "$vxqpkg" build --header "$work/h.xml" --root "$work/src/$1" -o "$3" >/dev/null
  "$vxqpkg" sign --key "$work/k.pem" --id KRTA "$3" >/dev/null
}
for ((i = 1; i <= installed; ++i)); do
  name=$(printf 'pkg%04d' "$i")
  build "$name" 1.0 "$work/v1/$name.pkg"
  build "$name" 2.0 "$feed/$name-2.0.pkg"
done
# The other entries: headers of packages nobody fetches.
python3 - "$feed" "$installed" "$entries" <<'PY'
import os, sys
feed, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(first, count):
    with open(os.path.join(feed, "other%05d-1.0.pkg" % i), "w") as f:
        f.write("<KRTHeader><Name>other%05d</Name><Version>1.0</Version>"
                "<Description>Never fetched</Description></KRTHeader>\n" % i)
PY
"$vxqpkg" feed "$feed" --key "$work/k.pem" --id KRTA
echo "index: $(du -k "$feed/vxqfeed.xml" | cut -f1) KiB"
start_nginx "$work/nginx" "$work/www" || fail "nginx did not start"

root=$work/root
run() {  # run ARGS...: the console command, whose reply must answer 0
  local t0=$EPOCHREALTIME
  VXQKRT_ROOT=$root "$vxqkrtd" "$@" >/dev/null 2>"$work/reply"
  elapsed=$(echo "$t0 $EPOCHREALTIME" | awk '{ printf "%.3f", $2 - $1 }')
  [ "$(head -n 1 "$work/reply")" = 0 ] || fail "vxqkrtd $* answered: $(head -c 300 "$work/reply")"
}
best() { echo "${1:-999} $2" | awk '{ print ($1 < $2) ? $1 : $2 }'; }
declare -A t
for ((round = 1; round <= rounds; ++round)); do
  rm -rf "$root"
  mkdir -p "$root/drive_c/WINDOWS"
  (cd "$work/v1" && ls) | sed "s|^|$work/v1/|" | paste -sd';' >"$work/list"
  run install "$(cat "$work/list")"
  run addfeed main "http://127.0.0.1:$nginx_port/main/"
  run refresh; t[refresh]=$(best "${t[refresh]:-}" "$elapsed")
  run available; t[available]=$(best "${t[available]:-}" "$elapsed")
  [ "$(tail -n +2 "$work/reply" | wc -l)" = "$entries" ] || fail "available: not $entries"
  run upgrade; t[upgrade]=$(best "${t[upgrade]:-}" "$elapsed")
  [ "$(VXQKRT_ROOT=$root "$vxqkrtd" query 2>&1 | grep -c ',2\.0,')" = "$installed" ] ||
    fail "not every package was upgraded"
  log=$root/drive_c/WINDOWS/vxqkrt.log
  line=$(grep 'Feeds: .* offers' "$log" | tail -n 1)
  chosen=$(grep 'package files chosen' "$log" | tail -n 1)
  # Once more from the same machine, the files now in the cache.
  run remove "$(cd "$work/v1" && ls | sed 's/\.pkg$//' | paste -sd';')"
  run install "$(cat "$work/list")"
  run upgrade; t[cached]=$(best "${t[cached]:-}" "$elapsed")
done
cat <<EOF

$installed installed packages; a feed of $entries entries offering 2.0 of each; best of $rounds
refresh (fetch and check the index)      ${t[refresh]} s
available (read it, list $entries)       ${t[available]} s
upgrade (refresh, resolve, fetch $installed, install)  ${t[upgrade]} s
upgrade with the files in the cache      ${t[cached]} s
the last upgrade's log: ${line#*Feeds: }
                        ${chosen#*Feeds: }
EOF
