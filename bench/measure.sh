# Sourced by the benchmarks that print a table of medians with peak RSS.
#
# measure KEY COMMAND...: runs COMMAND once under GNU time after a sync, its output in
# $work/out and $work/err; adds its wall-clock seconds to times[KEY], keeps the largest
# peak RSS (KiB) in rss[KEY] and its exit status in `status`.
# row LABEL KEY PEER-KEY: one line of the table: the median and RSS of KEY, of PEER-KEY
# and their ratios; with `before` set (a second build measured under the keys
# before_KEY), the before build's median and RSS and its time ratio first.
# table_head PEER: the table's heading, PEER naming the peer's column.
# Needs `work` (a directory) and `time_tool` (GNU time).
declare -A times rss
measure() {
  local key=$1
  shift
  sync
  status=0
  local t0=$EPOCHREALTIME
  "$time_tool" -f %M -o "$work/rss" "$@" >"$work/out" 2>"$work/err" || status=$?
  local t1=$EPOCHREALTIME
  times[$key]+="$(awk -v s="$t0" -v e="$t1" 'BEGIN { printf "%.6f", e - s }') "
  local kib
  kib=$(tail -n 1 "$work/rss")
  [ "${rss[$key]:-0}" -ge "$kib" ] || rss[$key]=$kib
}

median() {  # median KEY
  tr ' ' '\n' <<<"${times[$1]:-}" | grep . | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

table_head() {  # table_head PEER
  if [ -n "${before:-}" ]; then
    printf '%-36s %9s %7s %7s ' work before RSS ratio
  else
    printf '%-36s ' work
  fi
  printf '%9s %7s %9s %7s %10s %10s\n' vxqkrtd RSS "$1" RSS "time ratio" "RSS ratio"
}

row() {  # row LABEL KEY PEER-KEY
  local key=$2 peer=$3
  printf '%-36s ' "$1"
  if [ -n "${before:-}" ]; then
    awk -v bt="$(median "before_$key")" -v br="${rss[before_$key]:-0}" \
      -v dt="$(median "$peer")" \
      'BEGIN { printf "%7.3f s %6.1fM %7.2f ", bt, br / 1024, bt / dt }'
  fi
  awk -v vt="$(median "$key")" -v vr="${rss[$key]}" -v dt="$(median "$peer")" \
    -v dr="${rss[$peer]}" 'BEGIN {
      printf "%7.3f s %6.1fM %7.3f s %6.1fM %10.2f %10.2f\n",
        vt, vr / 1024, dt, dr / 1024, vt / dt, vr / dr
    }'
}
