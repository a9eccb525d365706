#!/usr/bin/env bash
# Measures how `kelp c` scales with the size of a VM image: unique
# (incompressible) images of growing size, made as an AES-CTR stream of zeros
# with a fixed key, stored by kelp with its defaults and with --no-delta, and by
# restic as the peer, interleaved, best of --runs. For each run it reports wall
# and CPU time, the kernel's share of the CPU, the cores kept busy and the peak
# anonymous memory; then the wall time per GiB and the memory per GiB as a slope
# between the smallest and the largest image. Then a drifting pair of real ext4
# images of --pair-gib GiB (0: none), the second made from the first one's tree
# (system files) after a user's changes and with new files, stored together by
# kelp with its defaults and with --delta-memory 64M (and by restic): the archive
# sizes show how many near-duplicates a small similarity index still finds.
#
#   bench/scale.sh [--sizes "1 4 16"] [--pair-gib N] [--threads N] [--runs N]
#                  [--dir DIR] [--kelp PATH] [--base PATH] [--no-restic] [--keep]
#
# --base adds a second kelp binary (an older build) to every round, so that old
# and new are measured under the same load. --dir holds the images and archives
# (default /work/bench-scale, else bench/work/scale): it needs about twice the
# largest image free, and the script stops when it has less. The images are
# deleted at the end unless --keep. Uses bash, /usr/bin/time, openssl, tar, mke2fs,
# restic (installed from Debian's package when missing); kelp is build/kelp.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

sizes="1 4 16"
pair_gib=4
threads=2
runs=3
dir=""
kelp=$PWD/build/kelp
base=""
restic_on=1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes=$2; shift 2 ;;
    --pair-gib) pair_gib=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --kelp) kelp=$(realpath "$2"); shift 2 ;;
    --base) base=$(realpath "$2"); shift 2 ;;
    --no-restic) restic_on=0; shift ;;
    --keep) keep=1; shift ;;
    *) echo "usage: bench/scale.sh [--sizes \"1 4 16\"] [--pair-gib N] [--threads N] [--runs N] [--dir DIR]" \
      "[--kelp PATH] [--base PATH] [--no-restic] [--keep]" >&2; exit 2 ;;
  esac
done
if [ -z "$dir" ]; then
  if [ -d /work ]; then dir=/work/bench-scale; else dir=$PWD/bench/work/scale; fi
fi

if [ "$restic_on" = 1 ] && ! command -v restic >/dev/null; then
  echo "installing restic" >&2
  apt-get install -y -q restic >/dev/null
fi
require_tools /usr/bin/time openssl tar mke2fs "$kelp" ${base:+"$base"}
[ "$restic_on" = 1 ] && require_tools restic

work=$dir
mkdir -p "$work"

# Space: the largest image and one archive of it at a time.
largest=0
for size in $sizes; do if [ "$size" -gt "$largest" ]; then largest=$size; fi; done
free_gib=$(($(df -Pk "$work" | awk 'NR == 2 { print $4 }') / 1048576))
need_gib=$((2 * largest + 2))
if [ $((5 * pair_gib)) -gt "$need_gib" ]; then need_gib=$((5 * pair_gib)); fi
if [ "$free_gib" -lt "$need_gib" ]; then
  echo "only ${free_gib} GiB free in $work, ${need_gib} GiB needed: try --sizes \"1 4 8\"" >&2
  exit 1
fi

# A unique image of $1 GiB: AES-128-CTR of zeros under a fixed key.
make_image() {
  local gib=$1 file=$work/unique-$1g.img
  [ -f "$file" ] && [ "$(stat -c %s "$file")" -eq $((gib << 30)) ] && return
  echo "making a ${gib} GiB unique image" >&2
  # openssl ends on the broken pipe once head has its bytes.
  { openssl enc -aes-128-ctr -nosalt -K 6b656c706b656c706b656c706b656c70 -iv 00000000000000000000000000000000 \
    </dev/zero 2>/dev/null || true; } | head -c $((gib << 30)) >"$file"
  [ "$(stat -c %s "$file")" -eq $((gib << 30)) ] || { echo "could not make $file" >&2; exit 1; }
}

export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR=$work/restic-cache GOMAXPROCS=$threads
clear_outputs="rm -rf '$work/out.kelp' '$work/restic-repo' '$work/restic-cache'"

printf '%-22s %6s %9s %9s %6s %6s %9s %9s\n' "" "image" "wall" "cpu" "sys" "cores" "anon" "wall/GiB"
printf '%-22s %6s %9s %9s %6s %6s %9s %9s\n' "" "GiB" "s" "s" "%" "" "MiB" "s"
declare -A anon_at
labels=()
for size in $sizes; do
  make_image "$size"
  image=$work/unique-${size}g.img
  # Kelp maps its input and reads it from the page cache; so does everyone here.
  cat "$image" >/dev/null
  wall_of=() cpu_of=() sys_of=() rss_of=() anon_of=()
  specs=("kelp" "$clear_outputs" "'$kelp' -j $threads c '$work/out.kelp' '$image'"
    "kelp --no-delta" "$clear_outputs" "'$kelp' -j $threads c '$work/out.kelp' '$image' --no-delta")
  if [ -n "$base" ]; then
    specs+=("base" "$clear_outputs" "'$base' -j $threads c '$work/out.kelp' '$image'"
      "base --no-delta" "$clear_outputs" "'$base' -j $threads c '$work/out.kelp' '$image' --no-delta")
  fi
  if [ "$restic_on" = 1 ]; then
    specs+=("restic" "$clear_outputs && restic init -q -r '$work/restic-repo' >/dev/null"
      "restic -q -r '$work/restic-repo' backup '$image'")
  fi
  interleave "$runs" "${specs[@]}"
  labels=()
  for ((i = 0; i < ${#specs[@]}; i += 3)); do
    label=${specs[i]}
    labels+=("$label")
    anon_at[$label,$size]=${anon_of[$label]}
    printf '%-22s %6d %9.2f %9.2f %6.1f %6.2f %9d %9.2f\n' "$label" "$size" "${wall_of[$label]}" \
      "${cpu_of[$label]}" "$(calc "100 * ${sys_of[$label]} / ${cpu_of[$label]}")" \
      "$(calc "${cpu_of[$label]} / ${wall_of[$label]}")" "${anon_of[$label]}" \
      "$(calc "${wall_of[$label]} / $size")"
  done
  [ "$keep" = 1 ] || rm -f "$image"
done
eval "$clear_outputs"

smallest=$largest
for size in $sizes; do if [ "$size" -lt "$smallest" ]; then smallest=$size; fi; done
if [ "$largest" -gt "$smallest" ]; then
  echo
  echo "peak anonymous memory per GiB of unique input, ${smallest} to ${largest} GiB:"
  for label in "${labels[@]}"; do
    printf '  %-20s %8.1f MiB/GiB\n' "$label" \
      "$(calc "(${anon_at[$label,$largest]} - ${anon_at[$label,$smallest]}) / ($largest - $smallest)")"
  done
fi

# ---- A drifting pair of real images -------------------------------------------------

# Two ext4 images of $pair_gib GiB: the second holds the first one's tree after a
# user's changes, with new files, so its block layout drifts against the first.
make_pair() {
  local tree=$work/pair-tree tree_mib=$((pair_gib * 1024 * 3 / 4))
  [ -f "$work/pair-v2.img" ] && [ "$(cat "$work/pair.size" 2>/dev/null)" = "$pair_gib" ] && return
  rm -rf "$tree" "$work"/pair-v*.img
  echo "collecting ${tree_mib} MiB of system files" >&2
  collect_system_files "$tree_mib" "$tree" $((tree_mib * 3 / 100))
  # Reading every file once settles its access time, which the images record.
  find "$tree" -type f -exec cat {} + >/dev/null
  echo "making two ext4 images of ${pair_gib} GiB" >&2
  make_ext4_image "$tree" "$work/pair-v1.img" $((pair_gib << 20))
  drift_tree "$tree"
  mkdir -p "$tree/new"
  tar -cf - --files-from="$tree.next" 2>/dev/null | tar -xf - -C "$tree/new" || true
  make_ext4_image "$tree" "$work/pair-v2.img" $((pair_gib << 20))
  rm -rf "$tree" "$tree.files" "$tree.next"
  echo "$pair_gib" >"$work/pair.size"
}

if [ "$pair_gib" -gt 0 ]; then
  make_pair
  pair="'$work/pair-v1.img' '$work/pair-v2.img'"
  cat "$work/pair-v1.img" "$work/pair-v2.img" >/dev/null
  echo
  echo "drifting pair of ${pair_gib} GiB ext4 images, stored together:"
  wall_of=() cpu_of=() sys_of=() rss_of=() anon_of=()
  declare -A output_of
  specs=("kelp" "rm -f '$work/pair.kelp'" "'$kelp' -j $threads c '$work/pair.kelp' $pair"
    "kelp --delta-memory 64M" "rm -f '$work/pair-64m.kelp'"
    "'$kelp' -j $threads c '$work/pair-64m.kelp' $pair --delta-memory 64M")
  output_of=([kelp]=$work/pair.kelp ["kelp --delta-memory 64M"]=$work/pair-64m.kelp)
  if [ -n "$base" ]; then
    specs+=("base" "rm -f '$work/pair-base.kelp'" "'$base' -j $threads c '$work/pair-base.kelp' $pair")
    output_of[base]=$work/pair-base.kelp
  fi
  if [ "$restic_on" = 1 ]; then
    specs+=("restic" "rm -rf '$work/restic-repo' '$work/restic-cache' && restic init -q -r '$work/restic-repo' >/dev/null"
      "restic -q -r '$work/restic-repo' backup $pair")
    output_of[restic]=$work/restic-repo
  fi
  interleave "$runs" "${specs[@]}"
  printf '%-26s %9s %9s %6s %9s %10s\n' "" "wall s" "cpu s" "sys %" "anon MiB" "stored MiB"
  for ((i = 0; i < ${#specs[@]}; i += 3)); do
    label=${specs[i]}
    printf '%-26s %9.2f %9.2f %6.1f %9d %10.1f\n' "$label" "${wall_of[$label]}" "${cpu_of[$label]}" \
      "$(calc "100 * ${sys_of[$label]} / ${cpu_of[$label]}")" "${anon_of[$label]}" \
      "$(mib "$(du -sb "${output_of[$label]}" | cut -f1)")"
  done
  rm -rf "$work"/pair*.kelp "$work/restic-repo" "$work/restic-cache"
  [ "$keep" = 1 ] || rm -f "$work"/pair-v*.img "$work/pair.size"
fi
[ "$keep" = 1 ] || rmdir "$work" 2>/dev/null || true
