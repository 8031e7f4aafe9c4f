# Sourced by the benchmarks: make_tree DIR COUNT SIZE_KIB makes COUNT files of random
# content, SIZE_KIB KiB each, spread over 20 directories d00..d19 of DIR, with a few
# executables among them (d00/f000*). CONTENT=text makes the content base32 text of random
# bytes instead, which gzip compresses to about two thirds (as program files do, roughly)
# so that inflating costs what it does for a real package; the default, random bytes,
# gzip only stores.
make_tree() {
  local src=$1 count=$2 size_kib=$3 dirs=20 made=0 d dir n
  local per_dir=$(( (count + dirs - 1) / dirs ))
  echo "Making $count files of $size_kib KiB in $dirs directories (${CONTENT:-random} content)..."
  mkdir -p "$src"
  for ((d = 0; d < dirs && made < count; d++)); do
    dir=$(printf 'd%02d' "$d")
    mkdir -p "$src/$dir"
    n=$(( count - made < per_dir ? count - made : per_dir ))
    content "$((n * size_kib * 1024))" | split -a 4 -d -b $((size_kib * 1024)) - "$src/$dir/f"
    made=$((made + n))
  done
  chmod 0755 "$src"/d00/f000*
}

# content BYTES: that many bytes of the content CONTENT names.
content() {
  case ${CONTENT:-random} in
    random) head -c "$1" /dev/urandom ;;
    # base32 makes 8 characters of 5 bytes; BYTES is whole KiB.
    text) head -c $(($1 / 8 * 5)) /dev/urandom | base32 -w 0 ;;
    *) echo "CONTENT is random or text, not $CONTENT" >&2; return 1 ;;
  esac
}
