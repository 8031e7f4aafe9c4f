#!/usr/bin/env bash
# Verify of an installed package of about 1 GB in 2,000 files, timed side by side with
# sha1sum over the same files in the same run. Prints both times and their ratio.
#
# Usage: bench/verify_bench.sh [build-dir] [file-count] [file-size-KiB]
# THREADS=N limits the threads that hash the files (Threads of [Verify] in a vxqkrtd.ini
# beside a copy of vxqkrtd made for the run); unset, vxqkrtd's default (one per core).
# SUMS=sha256 records each file's SHA256Sum beside its SHASum, which verify then checks,
# and times sha256sum as the peer; unset, SHA-1 sums only, against sha1sum.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-2000}
size_kib=${3:-512}
vxqkrtd=$build/krtservice/vxqkrtd
[ -x "$vxqkrtd" ] || { echo "no $vxqkrtd: build first (scripts/build.sh)" >&2; exit 1; }

root=$(mktemp -d /tmp/vxqkrt-bench.XXXXXX)
trap 'rm -rf "$root"' EXIT
export VXQKRT_ROOT=$root
files=$root/drive_c/Bench/files
mkdir -p "$files" "$root/drive_c/WINDOWS"
if [ -n "${THREADS:-}" ]; then
  mkdir -p "$root/bin"
  cp "$vxqkrtd" "$root/bin/vxqkrtd"
  vxqkrtd=$root/bin/vxqkrtd
  printf '[Verify]\r\nThreads=%s\r\n' "$THREADS" >"$root/bin/vxqkrtd.ini"
fi

echo "Making $count files of $size_kib KiB..."
head -c $((count * size_kib * 1024)) /dev/urandom |
  split -a 5 -d -b $((size_kib * 1024)) - "$files/f"

sums=${SUMS:-sha1}
[ "$sums" = sha1 ] || [ "$sums" = sha256 ] || { echo "SUMS is sha1 or sha256" >&2; exit 1; }
peer=${sums}sum

# The database: one package listing every file with its sums and mode.
(cd "$files" && sha1sum f*) | python3 -c '
import hashlib, os, sys
files = sys.argv[1]
with256 = sys.argv[3] == "sha256"
out = ["<KRTHeaderSet>", "\t<KRTHeader>", "\t\t<Name>", "\t\t\tbench", "\t\t</Name>",
       "\t\t<Version>", "\t\t\t1.0", "\t\t</Version>", "\t\t<Files>"]
for line in sys.stdin:
    digest, name = line.split()
    mode = oct(os.stat(os.path.join(files, name)).st_mode)[2:]
    out += ["\t\t\t<File>", "\t\t\t\t<Name>", "\t\t\t\t\tC:\\Bench\\files\\" + name,
            "\t\t\t\t</Name>", "\t\t\t\t<SHASum>", "\t\t\t\t\t" + digest, "\t\t\t\t</SHASum>"]
    if with256:
        with open(os.path.join(files, name), "rb") as f:
            digest256 = hashlib.sha256(f.read()).hexdigest()
        out += ["\t\t\t\t<SHA256Sum>", "\t\t\t\t\t" + digest256, "\t\t\t\t</SHA256Sum>"]
    out += ["\t\t\t\t<Mode>", "\t\t\t\t\t" + mode, "\t\t\t\t</Mode>", "\t\t\t</File>"]
out += ["\t\t</Files>", "\t</KRTHeader>", "</KRTHeaderSet>"]
open(sys.argv[2], "w").write("\n".join(out) + "\n")
' "$files" "$root/drive_c/WINDOWS/vxqkrt.db" "$sums"

seconds() { echo "$EPOCHREALTIME"; }
run_peer() { (cd "$files" && "$peer" f* >/dev/null); }
run_verify() { "$vxqkrtd" verify bench 2>"$root/reply" >/dev/null; }

run_peer  # warm the page cache for both
best_sha=999999; best_verify=999999
for round in 1 2 3; do
  t0=$(seconds); run_peer; t1=$(seconds); run_verify; t2=$(seconds)
  best_sha=$(python3 -c "print(min($best_sha, $t1 - $t0))")
  best_verify=$(python3 -c "print(min($best_verify, $t2 - $t1))")
done
reply=$(cat "$root/reply")
[ "$reply" = "0" ] || { echo "verify answered: $reply" >&2; exit 1; }
python3 -c "
s, v = $best_sha, $best_verify
print(f'files: $count x $size_kib KiB, threads: ${THREADS:-default}, sums: $sums')
print(f'$peer:      {s:.3f} s (best of 3)')
print(f'vxqkrtd verify: {v:.3f} s (best of 3)')
print(f'ratio verify/$peer: {v / s:.2f}')
"
