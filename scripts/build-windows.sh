#!/usr/bin/env bash
# Cross-builds vxqkrtd.exe and vxqcli.exe for 64-bit Windows with mingw-w64.
#
# Installs the Debian packages it needs when any is missing, builds expat and libcrypto
# from their Debian source packages once into a cache outside the tree (they have no
# mingw packages), then configures and builds the tree in its own build directory.
# Environment: BUILD_DIR (default build-windows), BUILD_TYPE (default Release),
# VXQKRT_WIN_CACHE (default /var/cache/vxqkrt-win), VXQKRT_BUILD_TESTS (default ON:
# the unit tests that run under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
cache=${VXQKRT_WIN_CACHE:-/var/cache/vxqkrt-win}
prefix=$cache/prefix
triple=x86_64-w64-mingw32
jobs=2

install_packages() {
  local packages=(cmake make mingw-w64 wine64 libz-mingw-w64-dev dpkg-dev perl googletest)
  local missing=()
  for package in "${packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q "${missing[@]}"
  fi
}

# apt-get source needs deb-src entries for the archive the machine already uses.
enable_sources() {
  local list=/etc/apt/sources.list.d/vxqkrt-win-src.sources
  [ -f "$list" ] && return 0
  echo "Adding deb-src entries: $list"
  cat >"$list" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -q
}

# Unpacks the newest source of `package` whose files the archive still serves into
# $cache/src and prints its directory.
fetch_source() {
  local package=$1 version
  mkdir -p "$cache/src"
  for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -rV); do
    local dir
    dir=$(ls -d "$cache/src/$package-"*/ 2>/dev/null | head -n1 || true)
    if [ -n "$dir" ] && [ -f "$dir/.version" ] && [ "$(cat "$dir/.version")" = "$version" ]; then
      echo "${dir%/}"
      return 0
    fi
    if (cd "$cache/src" && apt-get source -q "$package=$version" >&2); then
      dir=$(ls -d "$cache/src/$package-"*/ | head -n1)
      echo "$version" >"$dir/.version"
      echo "${dir%/}"
      return 0
    fi
  done
  echo "no source of $package could be fetched" >&2
  return 1
}

# XML_Char stays char: the document builder takes expat's text as UTF-8.
build_expat() {
  [ -f "$prefix/lib/libexpat.a" ] && return 0
  local source
  source=$(fetch_source expat)
  # The upstream tarball keeps the library one folder down.
  [ -f "$source/CMakeLists.txt" ] || source=$source/expat
  local build=$cache/build/expat
  rm -rf "$build"
  cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF \
    -DEXPAT_CHAR_TYPE=char >/dev/null
  # Debian's security patches test "XML_DTD == 1", which the autotools build defines
  # and the CMake build leaves empty.
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$build/expat_config.h"
  cmake --build "$build" -j"$jobs" >/dev/null
  cmake --install "$build" >/dev/null
}

# Only the libraries: no programs, no shared objects, no tests, no loadable modules.
build_libcrypto() {
  [ -f "$prefix/lib/libcrypto.a" ] && return 0
  local source
  source=$(fetch_source openssl)
  local build=$cache/build/openssl
  rm -rf "$build"
  mkdir -p "$build"
  (cd "$build" &&
    "$source/Configure" mingw64 no-shared no-tests no-module no-dso \
      --cross-compile-prefix="$triple-" --prefix="$prefix" --libdir=lib >/dev/null &&
    make -j"$jobs" build_libs >/dev/null &&
    make install_dev >/dev/null)
}

# googletest from the sources Debian installs, for the unit tests under Wine.
build_googletest() {
  [ -f "$prefix/lib/libgtest.a" ] && return 0
  local build=$cache/build/googletest
  rm -rf "$build"
  cmake -S /usr/src/googletest -B "$build" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
  cmake --install "$build" >/dev/null
}

install_packages
mkdir -p "$cache"
if [ ! -f "$prefix/lib/libexpat.a" ] || [ ! -f "$prefix/lib/libcrypto.a" ] ||
  [ ! -f "$prefix/lib/libgtest.a" ]; then
  enable_sources
  start=$(date +%s)
  build_expat
  build_libcrypto
  build_googletest
  echo "Libraries built into $prefix in $(($(date +%s) - start)) s"
fi

build_dir=${BUILD_DIR:-build-windows}
# The build runs a program of its own under Wine (the message table's maker), in a
# prefix of the build directory's own.
export WINEPREFIX=${WINEPREFIX:-$PWD/$build_dir/wine-prefix} WINEDEBUG=${WINEDEBUG:--all}
mkdir -p "$WINEPREFIX"
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64.cmake" \
  -DVXQKRT_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DVXQKRT_BUILD_TESTS="${VXQKRT_BUILD_TESTS:-ON}" >/dev/null
cmake --build "$build_dir" -j"$jobs"
