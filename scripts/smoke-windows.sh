#!/usr/bin/env bash
# End-to-end smoke test of vxqkrtd.exe under Wine, driven from Linux: console install of
# a signed package, query, verify and remove; an install over https from nginx on
# loopback that trusts a test CA through the [TLS] CAFile setting; then -install, -start, the datagram
# responder, replies before a login, a vxqcli session from Linux (key agreement, then a
# login, which Wine refuses), -stop and -remove. The service is always stopped and
# removed, nginx stopped and the Wine prefix ended, also on failure.
#
# It uses the service's fixed port 54253 on 127.0.0.1: nothing else may use that port
# meanwhile. Needs the Windows build (WIN_BUILD_DIR, default build-windows) and the Linux
# tools vxqpkg and vxqcli (BUILD_DIR, default build); nginx and openssl come from
# scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
tree=$PWD
win_build=$tree/${WIN_BUILD_DIR:-build-windows}
linux_build=$tree/${BUILD_DIR:-build}
vxqpkg=$linux_build/tools/vxqpkg
vxqcli=$linux_build/tools/vxqcli
port=54253

work=$(mktemp -d /tmp/vxqkrt-smoke.XXXXXX)
export WINEPREFIX=$work/wine WINEDEBUG=-all
# The service's program lives in the machine, so that what it keeps beside itself does.
program='C:\Tarvo\vxqkrtd.exe'
failures=0
service_installed=no
. scripts/loopback_nginx.sh

vxqkrtd() {
  timeout 120 wine "$program" "$@"
}

# What a service command prints. Its output goes through a file: the service that
# -start leaves running keeps the descriptors Wine gave it, and a pipe would never end.
service_command() {
  vxqkrtd "$@" >"$work/service.out" 2>&1 || true
  tr -d '\r' <"$work/service.out"
}


cleanup() {
  set +e
  if [ "$service_installed" = yes ]; then
    vxqkrtd -remove >/dev/null 2>&1
  fi
  stop_nginx
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# check NAME EXPECTED ACTUAL
check() {
  if [ "$2" = "$3" ]; then
    echo "ok    $1"
  else
    echo "FAIL  $1"
    printf '  expected: %q\n  actual:   %q\n' "$2" "$3"
    failures=$((failures + 1))
  fi
}

# One line from 127.0.0.1:$port after sending $1, within 5 s; the listener may come up
# a moment after the service reports that it runs, so connecting is tried for 5 s.
tcp_reply() {
  local line="" tries
  for tries in $(seq 10); do
    if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
      printf '%s\n' "$1" >&3
      IFS= read -r -t 5 line <&3 || true
      exec 3>&-
      break
    fi 2>/dev/null
    sleep 0.5
  done
  printf '%s' "$line"
}

mkdir -p "$WINEPREFIX"
# Wine makes the new prefix, then runs it again under a server that stays, so that its
# services outlive each program (a first start can leave two service managers running).
wineboot -i >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1
wineboot >/dev/null 2>&1
mkdir -p "$WINEPREFIX/drive_c/Tarvo"
cp "$win_build/krtservice/vxqkrtd.exe" "$WINEPREFIX/drive_c/Tarvo/"

# A throwaway key that the service trusts through VXQKRT_KEYS, and a package signed with it.
"$vxqpkg" keygen --id KRTA --private "$work/krta.pem" --public "$work/krta.pub" >/dev/null
mkdir -p "$work/demo/bin"
echo hello >"$work/demo/bin/hello.txt"
echo '<KRTHeader><Name>demo</Name><Version>1.0</Version><Description>demo package</Description><InstallRoot>C:\Pkgs\demo</InstallRoot></KRTHeader>' >"$work/demo.xml"
"$vxqpkg" build --header "$work/demo.xml" --root "$work/demo" -o "$work/demo.pkg" >/dev/null
"$vxqpkg" sign --key "$work/krta.pem" --id KRTA "$work/demo.pkg" >/dev/null
export VXQKRT_KEYS="Z:${work//\//\\}\\krta.pub"
package="Z:${work//\//\\}\\demo.pkg"

# The reply goes to standard error; the progress bar to standard output.
reply() {
  vxqkrtd "$@" 2>&1 >/dev/null | tr -d '\r'
}
check "console install" "0
0,demo,1.0,$package,0" "$(reply install "$package")"
check "installed file" "hello" "$(cat "$WINEPREFIX/drive_c/Pkgs/demo/bin/hello.txt" 2>&1)"
check "console query" "0
0,demo,1.0,,0" "$(reply query)"
check "console verify" "0" "$(reply verify demo)"
check "console remove" "0" "$(reply remove demo)"
check "query after remove" "0" "$(reply query)"
check "file removed" "no" "$([ -e "$WINEPREFIX/drive_c/Pkgs/demo/bin/hello.txt" ] && echo yes || echo no)"

# A test CA and a certificate for localhost that it signs.
tls=$work/tls
mkdir -p "$tls/www"
make_test_ca "$tls"
cp "$work/demo.pkg" "$tls/www/"

start_nginx "$tls" "$tls/www" "$tls/leaf.pem" "$tls/leaf.key"
https_url="https://localhost:$nginx_port/demo.pkg"
printf '[TLS]\r\nCAFile=Z:%s\\ca.pem\r\n' "${tls//\//\\}" >"$WINEPREFIX/drive_c/Tarvo/vxqkrtd.ini"
check "install over https" "0
0,demo,1.0,$https_url,$(stat -c %s "$work/demo.pkg")" "$(reply install "$https_url")"
check "https file" "hello" "$(cat "$WINEPREFIX/drive_c/Pkgs/demo/bin/hello.txt" 2>&1)"
check "remove after https" "0" "$(reply remove demo)"
stop_nginx

service_installed=yes
check "-install" "Tarvo Package Manager installed." "$(service_command -install)"
check "-start" "Tarvo Package Manager started." "$(service_command -start)"

check "datagram responder" "127.0.0.1:$port	127.0.0.1	Tarvo Package Manager	1.1.1438.2" \
  "$(timeout 30 "$vxqcli" discover 127.0.0.1 2>&1)"
check "command before login" "ERROR Not authenticated" "$(tcp_reply biteme)"
# vxqcli agrees a key first; only then does the service judge the login.
login=$(VXQCLI_PASSWORD=secret timeout 60 "$vxqcli" -u nobody --timeout 30 query 2>&1 || true)
check "login refused under Wine" "127.0.0.1:$port: error: login refused" "$login"

# Wine keeps no events, but the event source's registry values.
event_source='HKLM\System\CurrentControlSet\Services\EventLog\System\TarvoPkgMngr'
check "event message file" 'C:\Tarvo\vxqkrtd.exe' \
  "$(wine reg query "$event_source" /v EventMessageFile 2>/dev/null | tr -d '\r' |
    sed -n 's/.*REG_EXPAND_SZ *//p')"

check "-stop" "Tarvo Package Manager stopped." "$(service_command -stop)"
check "-remove" "Tarvo Package Manager removed." "$(service_command -remove)"
service_installed=no

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "Windows smoke test passed"
