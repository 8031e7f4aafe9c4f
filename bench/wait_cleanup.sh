# Sourced by the benchmarks. wait_cleanup ROOT: waits (up to a minute) until the clean-up
# that a remove leaves to a process of its own after its reply has ended, i.e. until no
# transaction journal is left under the machine ROOT, so that the next timed command does
# not share the disk with it. Prints the seconds it waited in `cleanup_wait`.
wait_cleanup() {
  local t0=$EPOCHREALTIME tries=0
  while [ -n "$(find "$1" -maxdepth 3 -name vxqkrt.jnl -print -quit)" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 1200 ] || { echo "clean-up under $1 did not end" >&2; exit 1; }
    sleep 0.05
  done
  cleanup_wait=$(echo "$t0 $EPOCHREALTIME" | awk '{ printf "%.6f", $2 - $1 }')
}
