#!/usr/bin/env bash
# Measures `kelp c`'s peak memory on VM images larger than the disk holds, up to
# 100 GiB and beyond: every 4 KiB block of the image is unique, but only its first
# KiB comes from an AES-CTR stream and the rest is zeros, so the image is kept on a
# btrfs file system compressed with zstd (a loop file, mounted for the run) and
# the archive takes about a quarter of the image. Chunk for chunk kelp keeps
# exactly what it keeps for an incompressible image of the same size: one id, one
# record and one dedup slot per 4 KiB block, and each block's features come from
# its KiB of stream, so the similarity index fills as it does there. Wall and
# system time are not comparable with bench/scale.sh's, since the image is read
# through btrfs' decompression and does not fit in the page cache.
#
# For each size it reports wall and CPU time, the kernel's share, and the peak
# anonymous memory of one run of kelp with its defaults (and of --base, an older
# build, right after it on the same image), then the memory per GiB as a slope from the smallest to
# the largest size and the peak against 1 GiB + 16 MiB per GiB of image.
#
#   bench/scale_large.sh [--sizes "16 100"] [--threads N] [--dir DIR] [--kelp PATH]
#                        [--base PATH]
#
# Needs root (mount), btrfs-progs (installed from Debian's package when missing),
# python3, and free space in --dir (default /work/bench-big, else
# bench/work/large) for about half the largest image.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

sizes="16 100"
threads=2
dir=""
kelp=$PWD/build/kelp
base=""

while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --kelp) kelp=$(realpath "$2"); shift 2 ;;
    --base) base=$(realpath "$2"); shift 2 ;;
    *) echo "usage: bench/scale_large.sh [--sizes \"16 100\"] [--threads N] [--dir DIR] [--kelp PATH]" \
      "[--base PATH]" >&2; exit 2 ;;
  esac
done
if [ -z "$dir" ]; then
  if [ -d /work ]; then dir=/work/bench-big; else dir=$PWD/bench/work/large; fi
fi
if ! command -v mkfs.btrfs >/dev/null; then
  echo "installing btrfs-progs" >&2
  apt-get install -y -q btrfs-progs >/dev/null
fi
require_tools /usr/bin/time openssl python3 mkfs.btrfs "$kelp" ${base:+"$base"}

work=$dir
mkdir -p "$work"
largest=0
for size in $sizes; do if [ "$size" -gt "$largest" ]; then largest=$size; fi; done
free_gib=$(($(df -Pk "$work" | awk 'NR == 2 { print $4 }') / 1048576))
need_gib=$((largest / 2 + 4))
if [ "$free_gib" -lt "$need_gib" ]; then
  echo "only ${free_gib} GiB free in $work, ${need_gib} GiB needed" >&2
  exit 1
fi

# The image's file system: sparse, so it takes only what its compressed blocks do.
volume=$work/images.btrfs
mnt=$work/images
truncate -s $((largest * 2 / 5 + 8))G "$volume"
mkfs.btrfs -q -f "$volume" >/dev/null
mkdir -p "$mnt"
mount -o loop,compress-force=zstd:1 "$volume" "$mnt"
cleanup() {
  umount "$mnt" 2>/dev/null || true
  rm -f "$volume" "$work/out.kelp"
  rmdir "$mnt" 2>/dev/null || true
}
trap cleanup EXIT

# An image of $1 GiB whose 4 KiB blocks each start with one KiB of the stream.
make_image() {
  local gib=$1 file=$mnt/sparse-unique-$1g.img
  echo "making a ${gib} GiB image" >&2
  { openssl enc -aes-128-ctr -nosalt -K 6b656c706b656c706b656c706b656c70 -iv 00000000000000000000000000000000 \
    </dev/zero 2>/dev/null || true; } | python3 -c '
import sys
gib = int(sys.argv[1])
stream, out = sys.stdin.buffer, sys.stdout.buffer
blocks = 256
frame = bytearray(4096 * blocks)
for _ in range((gib << 30) // len(frame)):
    data = stream.read(1024 * blocks)
    for b in range(blocks):
        frame[b * 4096:b * 4096 + 1024] = data[b * 1024:(b + 1) * 1024]
    out.write(frame)
' "$gib" >"$file"
  [ "$(stat -c %s "$file")" -eq $((gib << 30)) ] || { echo "could not make $file" >&2; exit 1; }
}

printf '%-10s %6s %9s %9s %6s %9s %9s\n' "" "image" "wall" "cpu" "sys" "anon" "archive"
printf '%-10s %6s %9s %9s %6s %9s %9s\n' "" "GiB" "s" "s" "%" "MiB" "MiB"
declare -A anon_at
for size in $sizes; do
  make_image "$size"
  image=$mnt/sparse-unique-${size}g.img
  labels=("kelp")
  [ -n "$base" ] && labels+=("base")
  for label in "${labels[@]}"; do
    binary=$kelp
    [ "$label" = base ] && binary=$base
    wall_of=() cpu_of=() sys_of=() rss_of=() anon_of=()
    interleave 1 "$label" "rm -f '$work/out.kelp'" "'$binary' -j $threads c '$work/out.kelp' '$image'"
    anon_at[$label,$size]=${anon_of[$label]}
    printf '%-10s %6d %9.2f %9.2f %6.1f %9d %9.1f\n' "$label" "$size" "${wall_of[$label]}" "${cpu_of[$label]}" \
      "$(calc "100 * ${sys_of[$label]} / ${cpu_of[$label]}")" "${anon_of[$label]}" \
      "$(mib "$(stat -c %s "$work/out.kelp")")"
  done
  rm -f "$image" "$work/out.kelp"
done

smallest=$largest
for size in $sizes; do if [ "$size" -lt "$smallest" ]; then smallest=$size; fi; done
echo
for label in "${labels[@]}"; do
  printf '%-10s peak at %d GiB: %d MiB against 1 GiB + 16 MiB per GiB = %d MiB\n' "$label" "$largest" \
    "${anon_at[$label,$largest]}" $((1024 + 16 * largest))
  if [ "$largest" -gt "$smallest" ]; then
    printf '%-10s %.1f MiB per GiB from %d to %d GiB\n' "$label" \
      "$(calc "(${anon_at[$label,$largest]} - ${anon_at[$label,$smallest]}) / ($largest - $smallest)")" \
      "$smallest" "$largest"
  fi
done
rmdir "$work" 2>/dev/null || true
