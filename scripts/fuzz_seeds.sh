#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets with the programs themselves: packages and
# a bundle from vxqpkg (signed with a throwaway key), their payload archives, the
# database and the registry that vxqkrtd writes when it installs them, and a key file.
# Usage: scripts/fuzz_seeds.sh BUILD_DIR OUT_DIR   (OUT_DIR/<target>/ gets the seeds; the
# hand-written seeds in fuzz/seeds/ are used beside them).
set -euo pipefail
build_dir=$(realpath "$1")
out=$(realpath -m "$2")
vxqpkg=$build_dir/tools/vxqpkg
vxqkrtd=$build_dir/krtservice/vxqkrtd
work=$(mktemp -d /tmp/vxqkrt-seeds.XXXXXX)
trap 'rm -rf "$work"' EXIT
targets=(package_file payload bundle database ini protocol arguments http url signature)
for target in "${targets[@]}"; do mkdir -p "$out/$target"; done

# The uncompressed archive behind a package or bundle document (the line that closes
# the root element ends the document).
archive_of() {
  local end
  end=$(grep -abm1 -e "</$2>" "$1" | cut -d: -f1)
  end=$((end + $(grep -am1 -e "</$2>" "$1" | wc -c)))
  tail -c +$((end + 1)) "$1" | gzip -dc
}

# A package: name, version, extra header elements; its files are made by the caller in
# $work/<name>.
make_package() {
  printf '<KRTHeader><Name>%s</Name><Version>%s</Version><Description>%s package</Description><InstallRoot>C:\\Pkgs\\%s</InstallRoot>%s</KRTHeader>\n' \
    "$1" "$2" "$1" "$1" "$3" >"$work/$1.xml"
  "$vxqpkg" build --header "$work/$1.xml" --root "$work/$1" -o "$work/$1.pkg" >/dev/null
}

export VXQKRT_ROOT=$work/machine
mkdir -p "$VXQKRT_ROOT"
"$vxqpkg" keygen --id KRTA --private "$work/key.pem" --public "$work/key.pub" >/dev/null
export VXQKRT_KEYS=$work/key.pub

mkdir -p "$work/lib/sub" "$work/app/a-directory-with-a-long-name/another-directory-with-a-long-name/and-a-third-one-to-pass-the-limit"
printf 'library\n' >"$work/lib/lib.dll"
printf 'x\n' >"$work/lib/sub/notes.txt"
printf 'application\n' >"$work/app/app.exe"
printf 'deep\n' >"$work/app/a-directory-with-a-long-name/another-directory-with-a-long-name/and-a-third-one-to-pass-the-limit/file-with-a-long-name.txt"
make_package lib 1.2 '<Devices><Device>PCI\VEN_1234</Device></Devices>'
make_package app 2.0 '<Dependencies><Dependency><Name>lib</Name><Version>1.2</Version></Dependency></Dependencies><Selectable/>'
"$vxqpkg" bundle -o "$work/suite.bundle" --name suite "$work/lib.pkg" "$work/app.pkg" >/dev/null

cp "$work/app.pkg" "$out/package_file/app-unsigned.pkg"
archive_of "$work/app.pkg" KRTHeader >"$out/payload/app.tar"
archive_of "$work/lib.pkg" KRTHeader >"$out/payload/lib.tar"
archive_of "$work/suite.bundle" KRTBundle >"$out/bundle/suite.tar"
for package in lib app; do
  "$vxqpkg" sign --key "$work/key.pem" --id KRTA "$work/$package.pkg" >/dev/null
done
cp "$work/lib.pkg" "$out/package_file/lib-signed.pkg"
cp "$work/lib.pkg" "$out/signature/lib-signed.pkg"
cp "$work/key.pub" "$out/ini/key.pub"

# The database and the registry as an install writes them.
"$vxqkrtd" install "$work/lib.pkg;$work/app.pkg" >/dev/null 2>"$work/install.out"
grep -q '^0$' "$work/install.out" || { echo "install for the seeds failed:" >&2; cat "$work/install.out" >&2; exit 1; }
"$vxqkrtd" setreg 'colour;blue' >/dev/null 2>&1
cp "$VXQKRT_ROOT/drive_c/WINDOWS/vxqkrt.db" "$out/database/installed.db"
cp "$VXQKRT_ROOT/drive_c/WINDOWS/vxqkrtreg.ini" "$out/ini/vxqkrtreg.ini"

# A key line as long as a real one.
printf 'key %s\nlogin tester!#PaRaM#!%%12%%ab!#PaRaM#!!#PaRaM#!!#PaRaM#!2\nquit\n' \
  "$(od -An -tx1 -N256 /dev/urandom | tr -d ' \n')" >"$out/protocol/key_and_login"
