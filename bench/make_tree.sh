# Sourced by the benchmarks: make_tree DIR COUNT SIZE_KIB makes COUNT files of random
# content, SIZE_KIB KiB each, spread over 20 directories d00..d19 of DIR, with a few
# executables among them (d00/f000*).
make_tree() {
  local src=$1 count=$2 size_kib=$3 dirs=20 made=0 d dir n
  local per_dir=$(( (count + dirs - 1) / dirs ))
  echo "Making $count files of $size_kib KiB in $dirs directories..."
  mkdir -p "$src"
  for ((d = 0; d < dirs && made < count; d++)); do
    dir=$(printf 'd%02d' "$d")
    mkdir -p "$src/$dir"
    n=$(( count - made < per_dir ? count - made : per_dir ))
    head -c $((n * size_kib * 1024)) /dev/urandom |
      split -a 4 -d -b $((size_kib * 1024)) - "$src/$dir/f"
    made=$((made + n))
  done
  chmod 0755 "$src"/d00/f000*
}
