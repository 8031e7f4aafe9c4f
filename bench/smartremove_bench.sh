#!/usr/bin/env bash
# Smart remove over long dependency chains, timed side by side with a query of the same
# database in the same run. Prints both times and their ratio.
#
# For each count N the installed-package database is written directly: packages
# pkg00001 ... pkgN, each needing the one before it, and app, which needs pkgN; no
# files. Two cases of `smartremove app` are timed, each on a fresh copy of its database:
#   whole  app and the whole chain go (N + 1 packages);
#   kept   keeper needs pkgN too: marking runs down the whole chain and clearing runs
#          down it again, and only app goes.
# The query lists all installed packages of the kept case. Best of ROUNDS runs each
# (default 3).
#
# Usage: bench/smartremove_bench.sh [build-dir] [count ...]   (counts: 1000 2000 5000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 2000 5000)
rounds=${ROUNDS:-3}
vxqkrtd=$build/krtservice/vxqkrtd
[ -x "$vxqkrtd" ] || { echo "no $vxqkrtd: build first (scripts/build.sh)" >&2; exit 1; }

root=$(mktemp -d /tmp/vxqkrt-bench.XXXXXX)
trap 'rm -rf "$root"' EXIT
export VXQKRT_ROOT=$root
windows=$root/drive_c/WINDOWS
mkdir -p "$windows"

# make_database COUNT FILE [keeper]: the chain, app, and keeper when asked for.
make_database() {
  awk -v count="$1" -v keeper="${3:-}" '
    function header(name, needs) {
      print "\t<KRTHeader>\n\t\t<Name>\n\t\t\t" name "\n\t\t</Name>"
      print "\t\t<Version>\n\t\t\t1.0\n\t\t</Version>"
      if (needs != "") {
        print "\t\t<Dependencies>\n\t\t\t<Dependency>"
        print "\t\t\t\t<Name>\n\t\t\t\t\t" needs "\n\t\t\t\t</Name>"
        print "\t\t\t\t<Version>\n\t\t\t\t\t1.0\n\t\t\t\t</Version>"
        print "\t\t\t</Dependency>\n\t\t</Dependencies>"
      }
      print "\t\t<Files>\n\t\t</Files>\n\t</KRTHeader>"
    }
    BEGIN {
      print "<KRTHeaderSet>"
      for (i = 1; i <= count; ++i)
        header(sprintf("pkg%05d", i), i > 1 ? sprintf("pkg%05d", i - 1) : "")
      header("app", sprintf("pkg%05d", count))
      if (keeper == "keeper")
        header("keeper", sprintf("pkg%05d", count))
      print "</KRTHeaderSet>"
    }' >"$2"
}

# timed NAME DATABASE COMMAND...: the best wall-clock seconds of `rounds` runs into
# best[NAME], each run on a fresh copy of DATABASE; the reply's first line must be 0.
declare -A best
timed() {
  local name=$1 database=$2
  shift 2
  best[$name]=999999
  for ((round = 0; round < rounds; ++round)); do
    cp "$database" "$windows/vxqkrt.db"
    rm -f "$windows/vxqkrt.log"
    local t0=$EPOCHREALTIME
    "$@" >/dev/null 2>"$root/reply"
    local t1=$EPOCHREALTIME
    [ "$(head -n 1 "$root/reply")" = "0" ] || { echo "$*: $(head -c 200 "$root/reply")" >&2; exit 1; }
    best[$name]=$(awk -v b="${best[$name]}" -v t="$t1" -v s="$t0" \
      'BEGIN { d = t - s; print (d < b ? d : b) }')
  done
}

printf '%-7s %9s %9s %7s %9s %7s\n' packages query whole ratio kept ratio
for count in "${counts[@]}"; do
  make_database "$count" "$root/whole.db"
  make_database "$count" "$root/kept.db" keeper
  timed query "$root/kept.db" "$vxqkrtd" query
  timed whole "$root/whole.db" "$vxqkrtd" smartremove app
  timed kept "$root/kept.db" "$vxqkrtd" smartremove app
  awk -v n=$((count + 2)) -v q="${best[query]}" -v w="${best[whole]}" -v k="${best[kept]}" \
    'BEGIN { printf "%-7d %8.3fs %8.3fs %7.2f %8.3fs %7.2f\n", n, q, w, w / q, k, k / q }'
done
echo "(best of $rounds; times in seconds of wall clock; ratios against the query)"
