#!/usr/bin/env bash
# Install of one signed package of about 300 MB from a URL, `vxqkrtd install URL`,
# against `curl -o` of the same URL followed by `vxqkrtd install` of the file it wrote,
# each into a fresh root, with nginx serving the package on 127.0.0.1 over http and over
# https (a test CA made here, trusted by both). Prints the best of three runs each and
# their ratio; the page cache is warm (the server reads the package from memory).
#
# Usage: bench/url_install_bench.sh [build-dir] [file-count] [file-size-KiB]
# SCHEMES="http" leaves https out (for a build that has none).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-300}
size_kib=${3:-1024}
vxqkrtd=$build/krtservice/vxqkrtd
vxqpkg=$build/tools/vxqpkg
for tool in "$vxqkrtd" "$vxqpkg"; do
  [ -x "$tool" ] || { echo "no $tool: build first (scripts/build.sh)" >&2; exit 1; }
done
for tool in nginx curl openssl; do
  command -v "$tool" >/dev/null || { echo "no $tool: scripts/deps.sh installs it" >&2; exit 1; }
done
vxqkrtd=$(realpath "$vxqkrtd")
vxqpkg=$(realpath "$vxqpkg")

work=$(mktemp -d /tmp/vxqkrt-url-bench.XXXXXX)
. scripts/loopback_nginx.sh
trap 'stop_nginx; rm -rf "$work"' EXIT
. bench/make_tree.sh
make_tree "$work/src" "$count" "$size_kib"

"$vxqpkg" keygen --id KRTA --private "$work/k.pem" --public "$work/k.pub" >/dev/null
export VXQKRT_KEYS=$work/k.pub
printf '%s\n' '<KRTHeader><Name>bench</Name><Version>1.0</Version><Description>URL benchmark</Description><InstallRoot>C:\Bench\Tools</InstallRoot></KRTHeader>' \
  >"$work/header.xml"
mkdir -p "$work/www"
"$vxqpkg" build --header "$work/header.xml" --root "$work/src" -o "$work/www/bench.pkg"
"$vxqpkg" sign --key "$work/k.pem" --id KRTA "$work/www/bench.pkg"
rm -rf "$work/src"
echo "package: $(du -m "$work/www/bench.pkg" | cut -f1) MB"

# A test CA and a certificate for localhost.
tls=$work/tls
make_test_ca "$tls"

fail() { echo "$*" >&2; exit 1; }
root=$work/root
# The program runs from the root's own C:\Tarvo, so that its vxqkrtd.ini is the bench's.
fresh_root() {
  rm -rf "$root" "$work/dl.pkg"
  mkdir -p "$root/drive_c/WINDOWS" "$root/drive_c/Tarvo"
  cp "$vxqkrtd" "$root/drive_c/Tarvo/vxqkrtd"
  printf '[TLS]\r\nCAFile=C:\\ca.pem\r\n' >"$root/drive_c/Tarvo/vxqkrtd.ini"
  cp "$tls/ca.pem" "$root/drive_c/ca.pem"
  sync
}
install() {
  VXQKRT_ROOT=$root "$root/drive_c/Tarvo/vxqkrtd" install "$1" >/dev/null 2>"$work/reply"
  [ "$(head -n 1 "$work/reply")" = 0 ] || fail "install $1 answered: $(cat "$work/reply")"
}
curl_then_install() {
  curl -sf --cacert "$tls/ca.pem" -o "$work/dl.pkg" "$1" || fail "curl $1 failed"
  install "$work/dl.pkg"
}
timed() {
  local t0=$EPOCHREALTIME
  "$@"
  elapsed=$(echo "$t0 $EPOCHREALTIME" | awk '{ printf "%.6f", $2 - $1 }')
}
declare -A best
keep_best() { best[$1]=$(echo "${best[$1]:-999999} $2" | awk '{ print ($1 < $2) ? $1 : $2 }'); }

for scheme in ${SCHEMES:-http https}; do
  if [ "$scheme" = https ]; then
    start_nginx "$work/nginx" "$work/www" "$tls/leaf.pem" "$tls/leaf.key"
  else
    start_nginx "$work/nginx" "$work/www"
  fi
  url="$scheme://localhost:$nginx_port/bench.pkg"
  cat "$work/www/bench.pkg" >/dev/null
  for round in 1 2 3; do
    fresh_root
    timed install "$url"
    keep_best "$scheme-url" "$elapsed"
    fresh_root
    timed curl_then_install "$url"
    keep_best "$scheme-curl" "$elapsed"
  done
  stop_nginx
  echo "${best[$scheme-url]} ${best[$scheme-curl]}" | awk -v scheme="$scheme" \
    '{ printf "%-6s install URL %.2f s, curl -o + install %.2f s, ratio %.2f\n", scheme ":", $1, $2, $1 / $2 }'
done
