#!/usr/bin/env bash
# Builds the tree and shows the console tool at work on an emulated machine of its own
# (a fresh temporary VXQKRT_ROOT unless one is given).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
export VXQKRT_ROOT=${VXQKRT_ROOT:-$(mktemp -d /tmp/vxqkrt-demo.XXXXXX)}
vxqkrtd=./build/krtservice/vxqkrtd
show() {
  echo "\$ vxqkrtd $*"
  "$vxqkrtd" "$@"
  echo
}
echo "Emulated machine: $VXQKRT_ROOT"
show -version
show setreg Tools 'C:\Tools'
show getreg tools
show query
show verify
echo "Diagnostic log ($VXQKRT_ROOT/drive_c/WINDOWS/vxqkrt.log):"
cat "$VXQKRT_ROOT/drive_c/WINDOWS/vxqkrt.log"
