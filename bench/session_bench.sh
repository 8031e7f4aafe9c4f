#!/usr/bin/env bash
# Load on the service's command port: the real service, started with `vxqkrtd -start` on
# its fixed port 54253, on a fresh temporary machine of 1,000 installed packages (the
# database written directly, no files), driven by session_load as a throwaway local
# account: clients at once (each from an address of its own, 127.0.1.x), alone and with
# hostile connections from 127.0.0.2-4, then a long row of sessions with the service's
# threads and memory before and after.
#
# The machine stays root's (directories 0755); the account only logs on. The service is
# removed, its process stopped by pid if it outlives that, the account deleted and the
# machine deleted at the end, also when a step fails.
#
# Usage: bench/session_bench.sh [build-dir] [session_load options...]
#   --quick (or QUICK=1) shortens every phase for a smoke run; --limit S and
#   --hostile-limit S bound each client's wait (default 200 s); --connections N.
#   OWN_NETWORK=1 runs it all in a network namespace of its own (only loopback, brought
#   up), which goes with the run: another service on port 54253 of the host, such as a
#   test's, then neither disturbs it nor is disturbed.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "session_bench.sh: the service logs accounts on with PAM: run it as root" >&2
  exit 1
fi
if [ "${OWN_NETWORK:-0}" = 1 ] && [ -z "${SESSION_BENCH_NETNS:-}" ]; then
  exec env SESSION_BENCH_NETNS=1 unshare --net -- "$(realpath "$0")" "$@"
fi
[ -z "${SESSION_BENCH_NETNS:-}" ] || ip link set lo up
cd "$(dirname "$0")/.."
build=${1:-build}
[ $# -eq 0 ] || shift
packages=1000
port=54253
vxqkrtd=$build/krtservice/vxqkrtd
driver=$build/bench/session_load
for tool in "$vxqkrtd" "$driver"; do
  [ -x "$tool" ] || { echo "no $tool: build first (scripts/build.sh)" >&2; exit 1; }
done
driver=$(realpath "$driver")

# listeners_on PORT: the TCP listeners and UDP sockets bound to PORT, from /proc.
listeners_on() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port=":$hex" 'FNR > 1 && substr($2, length($2) - 4) == port &&
    (FILENAME ~ /udp/ || $4 == "0A") { print FILENAME ": " $2 }' \
    /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null
}
busy=$(listeners_on "$port")
if [ -n "$busy" ]; then
  echo "session_bench.sh: something already uses port $port; stop it first:" >&2
  echo "$busy" >&2
  exit 1
fi

umask 022
work=$(mktemp -d /tmp/vxqkrt-session-bench.XXXXXX)
chmod 755 "$work"
export VXQKRT_ROOT=$work/machine
status_file=$VXQKRT_ROOT/drive_c/WINDOWS/system32/config/services/TarvoPkgMngr.status
program=$VXQKRT_ROOT/drive_c/Tarvo/vxqkrtd
account=vxqs$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
account_made=false
driver_pid=

service_pid() {
  [ -f "$status_file" ] && sed -n 's/.*\bpid=\([0-9]*\).*/\1/p' "$status_file" | head -n 1
}

cleanup() {
  local pid
  if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then
    kill "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
  fi
  pid=$(service_pid || true)
  if [ -f "$VXQKRT_ROOT/drive_c/WINDOWS/system32/config/system.ini" ]; then
    "$program" -remove >/dev/null 2>&1 || true
  fi
  # A service that did not stop goes by its own pid.
  if [ -n "$pid" ] && [ "$pid" -gt 0 ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  if $account_made; then
    userdel "$account" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The service's own copy of the program, so that what it writes next to it stays in the
# machine.
mkdir -p "$VXQKRT_ROOT/drive_c/WINDOWS" "$VXQKRT_ROOT/drive_c/Tarvo"
cp "$vxqkrtd" "$program"

# The database vxqkrtd writes for packages pkg00001 ... of no files, installed in order.
awk -v count="$packages" 'BEGIN {
  print "<KRTHeaderSet>"
  for (i = 1; i <= count; ++i) {
    name = sprintf("pkg%05d", i)
    print "\t<KRTHeader>"
    printf "\t\t<Name>\n\t\t\t%s\n\t\t</Name>\n", name
    printf "\t\t<Version>\n\t\t\t1.0\n\t\t</Version>\n"
    printf "\t\t<Description>\n\t\t\tSession benchmark\n\t\t</Description>\n"
    printf "\t\t<InstallRoot>\n\t\t\tC:\\bench\\%s\n\t\t</InstallRoot>\n", name
    print "\t\t<Files>\n\t\t</Files>\n\t</KRTHeader>"
  }
  print "</KRTHeaderSet>"
}' >"$VXQKRT_ROOT/drive_c/WINDOWS/vxqkrt.db"
"$program" query >/dev/null 2>"$work/reply"
listed=$(tail -n +2 "$work/reply" | wc -l)
if [ "$(head -n 1 "$work/reply")" != 0 ] || [ "$listed" != "$packages" ]; then
  echo "the generated database lists $listed packages, not $packages" >&2
  exit 1
fi
chown -R root:root "$VXQKRT_ROOT"
find "$VXQKRT_ROOT" -type d -exec chmod 755 {} +

# The throwaway account: a random name and password, no home, no shell.
od -An -N18 -tx1 /dev/urandom | tr -d ' \n' >"$work/password"
chmod 600 "$work/password"
useradd --no-create-home --shell /usr/sbin/nologin "$account"
account_made=true
echo "$account:$(cat "$work/password")" | chpasswd

"$program" -start
pid=$(service_pid)
echo "Machine $VXQKRT_ROOT, service pid $pid, account $account."
echo
# In the background, so that a signal to this script ends the run at once.
"$driver" --user "$account" --password-file "$work/password" --port "$port" \
  --packages "$packages" "$@" &
driver_pid=$!
wait "$driver_pid"
driver_pid=
echo
"$program" -remove
