#!/usr/bin/env bash
# The signature check of one large signed file, in both forms, timed side by side with
# sha1sum and sha256sum of the same file in the same run: `vxqpkg check` reads and checks
# exactly as the install's signature gate does. Prints the times and the ratios.
#
# Usage: bench/signature_bench.sh [build-dir] [size-MiB]
# A build whose vxqpkg makes no Ed25519 keys is timed with DSA alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mib=${2:-1024}
vxqpkg=$build/tools/vxqpkg
[ -x "$vxqpkg" ] || { echo "no $vxqpkg: build first (scripts/build.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/vxqkrt-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export VXQKRT_ROOT=$work/root
mkdir -p "$VXQKRT_ROOT/drive_c"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/content"

forms=(dsa)
# A vxqpkg older than --type makes DSA keys by default.
"$vxqpkg" keygen --type dsa --id KRTA --private "$work/dsa.pem" --public "$work/dsa.pub" \
  >/dev/null 2>&1 ||
  "$vxqpkg" keygen --id KRTA --private "$work/dsa.pem" --public "$work/dsa.pub" >/dev/null
if "$vxqpkg" keygen --type ed25519 --id KRTB --private "$work/ed.pem" --public "$work/ed.pub" \
    >/dev/null 2>&1; then
  forms+=(ed25519)
fi
cat "$work"/*.pub >"$work/keys.ini"
export VXQKRT_KEYS=$work/keys.ini
"$vxqpkg" sign --key "$work/dsa.pem" --id KRTA "$work/content" -o "$work/dsa.pkg"
[ -f "$work/ed.pem" ] && "$vxqpkg" sign --key "$work/ed.pem" --id KRTB "$work/content" -o "$work/ed25519.pkg"

best() {  # best of three wall-clock seconds of "$@"
  local best=999999 t0 t1
  for _ in 1 2 3; do
    t0=$EPOCHREALTIME; "$@" >/dev/null 2>&1 || true; t1=$EPOCHREALTIME
    best=$(python3 -c "print(min($best, $t1 - $t0))")
  done
  echo "$best"
}

sha1sum "$work/content" >/dev/null  # warm the page cache
sha1=$(best sha1sum "$work/content")
sha256=$(best sha256sum "$work/content")
echo "file: $size_mib MiB, warm page cache"
printf 'sha1sum:              %.3f s\nsha256sum:            %.3f s\n' "$sha1" "$sha256"
for form in "${forms[@]}"; do
  [ "$("$vxqpkg" check "$work/$form.pkg" 2>/dev/null)" = "0 valid" ] ||
    { echo "check of the $form file did not answer 0 valid" >&2; exit 1; }
  t=$(best "$vxqpkg" check "$work/$form.pkg")
  peer=$([ "$form" = dsa ] && echo "$sha1" || echo "$sha256")
  python3 -c "print(f'check, {\"$form\":8} {$t:6.3f} s   ratio to its digest tool: {$t / $peer:.2f}')"
done
