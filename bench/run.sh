#!/usr/bin/env bash
# Measures kelp against zstd on inputs every Debian machine has: a tree of about
# 1 GiB of system files and an ext4 image of that tree.
#
#   bench/run.sh [--size-mib N] [--threads N] [--runs N] [--keep]
#
# Prints one table: archive size, ratio, wall time, throughput, cores busy
# ((user + sys) / wall) and peak memory (resident, and anonymous as sampled from
# /proc), with kelp's time, size and memory also given as a ratio to zstd's on the
# same input. Each command runs --runs times (default 3) and its fastest run is
# shown, since a shared machine's timings vary from run to run. Uses bash,
# /usr/bin/time, tar, zstd and mke2fs; kelp is build/kelp.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

size_mib=1024
threads=2
runs=3
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mib) size_mib=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: bench/run.sh [--size-mib N] [--threads N] [--runs N] [--keep]" >&2; exit 2 ;;
  esac
done

kelp=$PWD/build/kelp
require_tools /usr/bin/time zstd tar mke2fs "$kelp"

work=$PWD/bench/work
mkdir -p "$work"
tree=$work/tree
image=$work/tree.img

# ---- Inputs -------------------------------------------------------------------------

# The first files of a fixed walk of system folders, up to the size asked for.
make_tree() {
  [ -d "$tree" ] && [ "$(cat "$work/tree.size" 2>/dev/null)" = "$size_mib" ] && return
  rm -rf "$tree" "$image" "$work/tree.tar"
  echo "collecting ${size_mib} MiB of system files into $tree" >&2
  collect_system_files "$size_mib" "$tree"
  echo "$size_mib" >"$work/tree.size"
}

make_image() {
  [ -f "$image" ] && return
  local used_kib
  used_kib=$(du -sk "$tree" | cut -f1)
  echo "making an ext4 image of the tree" >&2
  mke2fs -q -t ext4 -b 4096 -d "$tree" "$image" "$((used_kib * 13 / 10 + 65536))k"
}

make_tar() {
  [ -f "$work/tree.tar" ] || tar -cf "$work/tree.tar" -C "$work" tree
}

# ---- Measuring ----------------------------------------------------------------------

# Runs shell command $2 --runs times, each time after the untimed command $1 (which
# clears the output); sets wall, cpu (user + sys), rss_mib and anon_mib from the
# fastest run.
measure() {
  wall_of=() cpu_of=() rss_of=() anon_of=()
  interleave "$runs" one "$1" "$2"
  wall=${wall_of[one]} cpu=${cpu_of[one]} rss_mib=${rss_of[one]} anon_mib=${anon_of[one]}
}

input_bytes=0
row() {  # name, output size in bytes
  local name=$1 size=$2
  printf '%-28s %10.1f %7.2f %7.2f %8.1f %6.2f %7d %7d\n' "$name" "$(calc "$size / 1048576")" \
    "$(calc "$input_bytes / $size")" "$wall" "$(calc "$input_bytes / 1000000 / $wall")" \
    "$(calc "$cpu / $wall")" "$rss_mib" "$anon_mib"
}
header() {
  printf '\n%-28s %10s %7s %7s %8s %6s %7s %7s\n' "$1" "MiB" "ratio" "wall s" "MB/s" "cores" "RSS MiB" "anon MiB"
}
versus() {  # label, kelp value, zstd value
  printf '  %-26s %.2f x zstd\n' "$1" "$(calc "$2 / $3")"
}

warm() { cat "$@" >/dev/null; find "$tree" -type f -print0 | xargs -0 cat >/dev/null; }

make_tree
make_image
make_tar
warm "$work/tree.tar" "$image"

# ---- Create ---------------------------------------------------------------------------

input_bytes=$(stat -c %s "$work/tree.tar")
header "tree ($((input_bytes / 1048576)) MiB tar)"
measure "rm -f '$work/tree.tar.zst'" "zstd -6 -T$threads -q -f '$work/tree.tar' -o '$work/tree.tar.zst'"
zstd_size=$(stat -c %s "$work/tree.tar.zst"); zstd_wall=$wall; zstd_rss=$rss_mib
row "zstd -6 -T$threads (tar)" "$zstd_size"
measure "rm -f '$work/tree.kelp'" "'$kelp' -j $threads c '$work/tree.kelp' '$tree'"
kelp_size=$(stat -c %s "$work/tree.kelp"); kelp_wall=$wall
row "kelp c" "$kelp_size"
kelp_anon=$anon_mib
rm -rf "$work/tree2"; cp -al "$tree" "$work/tree2"
measure "rm -f '$work/twice.kelp'" "'$kelp' -j $threads c '$work/twice.kelp' '$tree' '$work/tree2'"
twice_wall=$wall
row "kelp c, tree twice" "$(stat -c %s "$work/twice.kelp")"
versus "kelp c wall" "$kelp_wall" "$zstd_wall"
versus "kelp c size" "$kelp_size" "$zstd_size"
printf '  %-26s %.2f x kelp c of one copy\n' "second copy wall" "$(calc "$twice_wall / $kelp_wall")"
printf '  %-26s %d MiB\n' "kelp c peak anonymous" "$kelp_anon"

image_bytes=$(stat -c %s "$image")
input_bytes=$image_bytes
header "ext4 image ($((image_bytes / 1048576)) MiB)"
measure "rm -f '$image.zst'" "zstd -6 -T$threads -q -f '$image' -o '$image.zst'"
zstd_img_size=$(stat -c %s "$image.zst"); zstd_img_wall=$wall
row "zstd -6 -T$threads" "$zstd_img_size"
measure "rm -f '$work/image.kelp'" "'$kelp' -j $threads c '$work/image.kelp' '$image'"
row "kelp c" "$(stat -c %s "$work/image.kelp")"
versus "kelp c wall" "$wall" "$zstd_img_wall"
versus "kelp c size" "$(stat -c %s "$work/image.kelp")" "$zstd_img_size"

# ---- Extract and test -----------------------------------------------------------------

input_bytes=$(stat -c %s "$work/tree.tar")
header "restore tree"
measure "rm -rf '$work/out' && mkdir -p '$work/out'" "bash -c \"zstd -d -q -c '$work/tree.tar.zst' | tar -xf - -C '$work/out'\""
unzstd_wall=$wall
row "zstd -d | tar x" "$zstd_size"
measure "rm -rf '$work/out'" "'$kelp' -j $threads x '$work/tree.kelp' -o '$work/out'"
x_wall=$wall; x_anon=$anon_mib
row "kelp x" "$kelp_size"
measure "true" "'$kelp' -j $threads t '$work/tree.kelp'"
t_wall=$wall; t_anon=$anon_mib
row "kelp t" "$kelp_size"
versus "kelp x wall" "$x_wall" "$unzstd_wall"
versus "kelp t wall" "$t_wall" "$unzstd_wall"
printf '  %-26s %d MiB (budget 512 MiB)\n' "kelp x peak anonymous" "$x_anon"
printf '  %-26s %d MiB\n' "kelp t peak anonymous" "$t_anon"
if diff -r --no-dereference "$tree" "$work/out/tree" >/dev/null; then
  echo "  restored tree is identical"
else
  echo "  RESTORED TREE DIFFERS" >&2
  exit 1
fi

[ "$keep" = 1 ] || rm -rf "$work/out" "$work/tree2" "$work"/*.kelp "$work"/*.zst "$image.zst"
