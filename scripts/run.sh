#!/usr/bin/env bash
# Builds the tree and shows the package manager at work from the console on an emulated
# machine of its own (a fresh temporary VXQKRT_ROOT unless one is given): it makes a
# throwaway signing key, builds and signs sample packages with vxqpkg (an application,
# the library it needs, a German language pack and a newer application), then installs,
# upgrades, queries, verifies, repairs and smart-removes them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
export VXQKRT_ROOT=${VXQKRT_ROOT:-$(mktemp -d /tmp/vxqkrt-demo.XXXXXX)}
vxqkrtd=$PWD/build/krtservice/vxqkrtd
vxqpkg=$PWD/build/tools/vxqpkg
work=$VXQKRT_ROOT/packages
mkdir -p "$work"
cd "$work"

say() { printf '\n== %s\n' "$*"; }
# Runs a console command; the reply (code, then one record per line) is on stderr and
# the progress bar on stdout.
show() {
  echo "\$ vxqkrtd $*"
  "$vxqkrtd" "$@" 2>&1 | sed 's/^/    /'
}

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
say "A throwaway signing key; VXQKRT_KEYS makes it the trusted key KRTA"
"$vxqpkg" keygen --id KRTA --private demo.pem --public demo.pub
export VXQKRT_KEYS=$work/demo.pub
echo "made demo.pem and demo.pub"

say "Sample packages, built and signed with vxqpkg"
package lib 1.0 'C:\Demo\lib' '' demo.dll='library 1.0'
needs_lib='<Dependencies><Dependency><Name>lib</Name><Version>1.0</Version></Dependency></Dependencies>'
package app 1.0 'C:\Demo\app' "$needs_lib" bin/app.exe='app 1.0' readme.txt='Read me (1.0)'
package app 2.0 'C:\Demo\app' "$needs_lib" bin/app.exe='app 2.0' readme.txt='Read me (2.0)'
package app-de 1.0 'C:\Demo\app-de' \
  '<Languages><Language><LangTag>de</LangTag><Name>app</Name><Version>1+</Version></Language></Languages>' \
  strings.txt='Hallo'
ls -l ./*.pkg

say "The application alone is refused: the library it needs is not offered"
show install app-1.0.pkg
say "With the library offered too, both are installed"
show install "app-1.0.pkg;lib-1.0.pkg"
say "A copy that is not signed by a trusted key is refused"
cp app-de-1.0.pkg forged.pkg && printf 'x' >>forged.pkg
show install forged.pkg
show install app-de-1.0.pkg
show query

say "Upgrade: app 2.0 replaces 1.0; the language pack made for 1+ stays"
show install app-2.0.pkg
show query
cat "$VXQKRT_ROOT/drive_c/Demo/app/readme.txt"

say "A damaged file shows in verify; installing the same version again repairs it"
echo "damaged" >"$VXQKRT_ROOT/drive_c/Demo/app/bin/app.exe"
show verify
show install app-2.0.pkg
show verify app

say "Smart remove takes the application with its language pack and the library only it needed"
show smartremove app
show query
echo "Left on C:\\Demo (install roots are not part of a package):"
(cd "$VXQKRT_ROOT/drive_c" && find Demo | sed 's/^/    /')
echo
echo "Diagnostic log: $VXQKRT_ROOT/drive_c/WINDOWS/vxqkrt.log"
