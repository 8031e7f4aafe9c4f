#!/usr/bin/env bash
# Builds the tree and shows the package service at work on an emulated machine of its own
# (a fresh temporary VXQKRT_ROOT unless one is given): it installs and starts the service,
# makes a throwaway local account with a random password, and drives the service with
# vxqcli: discovery on the loopback address, a login, signed sample packages installed
# (with their dependency), query, verify, an upgrade, a smart remove, a refused login, and
# the service's start and stop events. At the end the service is stopped and removed and
# the account deleted, also when a step fails; with --keep both stay, and the script says
# how to connect and how to stop. Needs root (the service logs accounts on with PAM).
set -euo pipefail
cd "$(dirname "$0")/.."
keep=false
[ "${1:-}" = "--keep" ] && keep=true
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the service logs accounts on and switches to them: run it as root" >&2
  exit 1
fi
scripts/build.sh
export VXQKRT_ROOT=${VXQKRT_ROOT:-$(mktemp -d /tmp/vxqkrt-demo.XXXXXX)}
build=$PWD/build
vxqkrtd=$build/krtservice/vxqkrtd
vxqpkg=$build/tools/vxqpkg
vxqcli=$build/tools/vxqcli
work=$VXQKRT_ROOT/packages
mkdir -p "$work" "$VXQKRT_ROOT/tmp" "$VXQKRT_ROOT/drive_c/WINDOWS"
export TMP=$VXQKRT_ROOT/tmp

say() { printf '\n== %s\n' "$*"; }
show() {
  echo "\$ $*" | sed "s|$build/tools/||; s|$build/krtservice/||"
  "$@" 2>&1 | sed 's/^/    /'
}

account=vxqdemo$(od -An -N3 -tu4 /dev/urandom | tr -d ' ')
cleanup() {
  if ! $keep; then
    "$vxqkrtd" -remove >/dev/null 2>&1 || true
    userdel "$account" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# package NAME VERSION INSTALLROOT EXTRA-HEADER-XML FILE=CONTENT...
package() {
  local name=$1 version=$2 root=$3 extra=$4 tree="$1-$2"
  shift 4
  rm -rf "$tree" && mkdir -p "$tree"
  for item in "$@"; do
    mkdir -p "$tree/$(dirname "${item%%=*}")"
    printf '%s\n' "${item#*=}" >"$tree/${item%%=*}"
  done
  printf '<KRTHeader><Name>%s</Name><Version>%s</Version><Description>%s</Description><InstallRoot>%s</InstallRoot>%s</KRTHeader>\n' \
    "$name" "$version" "$name $version" "$root" "$extra" >"$tree.xml"
  "$vxqpkg" build --header "$tree.xml" --root "$tree" -o "$tree.pkg"
  "$vxqpkg" sign --key demo.pem --id KRTA "$tree.pkg"
}

echo "Emulated machine: $VXQKRT_ROOT"
cd "$work"
say "A throwaway signing key; VXQKRT_KEYS makes it the trusted key KRTA"
"$vxqpkg" keygen --id KRTA --private demo.pem --public demo.pub
export VXQKRT_KEYS=$work/demo.pub

say "Sample packages, built and signed with vxqpkg"
package lib 1.0 'C:\Demo\lib' '' demo.dll='library 1.0'
needs_lib='<Dependencies><Dependency><Name>lib</Name><Version>1.0</Version></Dependency></Dependencies>'
package app 1.0 'C:\Demo\app' "$needs_lib" bin/app.exe='app 1.0' readme.txt='Read me (1.0)'
package app 2.0 'C:\Demo\app' "$needs_lib" bin/app.exe='app 2.0' readme.txt='Read me (2.0)'
ls -l ./*.pkg

say "A throwaway local account with a random password: $account"
password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
useradd --no-create-home --shell /usr/sbin/nologin "$account"
echo "$account:$password" | chpasswd
# Commands of a logged-on client change files with the client's own rights: the machine
# stays root's, the account gets the directory it installs into, and a temporary directory
# everybody may use.
chmod 755 "$VXQKRT_ROOT" "$VXQKRT_ROOT/drive_c" "$VXQKRT_ROOT/drive_c/WINDOWS"
chmod 1777 "$VXQKRT_ROOT/tmp"
mkdir -p "$VXQKRT_ROOT/drive_c/Demo"
chown "$account" "$VXQKRT_ROOT/drive_c/Demo"

say "The service: installed (recording this machine's environment) and started"
show "$vxqkrtd" -start
show "$build/tools/vxqsc" query TarvoPkgMngr

say "Discovery: the version request datagram on the loopback address"
show "$vxqcli" discover 127.0.0.1

export VXQCLI_PASSWORD=$password
cli() { show "$vxqcli" -u "$account" "$@"; }
say "The application alone is refused: the library it needs is not offered"
cli install "$work/app-1.0.pkg" || true
say "With the library offered too, both are installed (files owned by $account)"
cli install "$work/app-1.0.pkg" "$work/lib-1.0.pkg"
ls -l "$VXQKRT_ROOT/drive_c/Demo/app/bin" | sed 's/^/    /'
cli query
cli verify
say "Upgrade: app 2.0 replaces 1.0"
cli install "$work/app-2.0.pkg"
cli --json query
say "Smart remove takes the application and the library only it needed"
cli smartremove app
cli query
say "The service's own files stay root's: the account may not set registry values"
cli setreg Demo on || true
say "A wrong password is refused"
VXQCLI_PASSWORD=wrong show "$vxqcli" -u "$account" query || true

if $keep; then
  say "The service keeps running"
  cat <<EOT
    Connect:  VXQKRT_ROOT=$VXQKRT_ROOT $vxqcli -u $account query
              (the password is in VXQCLI_PASSWORD below; or leave it out to be asked)
              VXQCLI_PASSWORD=$password
    Stop:     VXQKRT_ROOT=$VXQKRT_ROOT $vxqkrtd -remove; userdel $account
EOT
  exit 0
fi
say "The service stopped and removed"
show "$vxqkrtd" -remove
echo "Events of the run (C:\\WINDOWS\\system32\\config\\SysEvent.log):"
sed 's/^/    /' "$VXQKRT_ROOT/drive_c/WINDOWS/system32/config/SysEvent.log"
