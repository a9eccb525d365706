#!/usr/bin/env bash
# Measures similarity deltas on drifting disk images: two ext4 images made with
# mke2fs -d, the second from the first one's tree (a copy of system files) after a
# user's kind of changes, so that its block layout drifts against the first:
#   - a few bytes rewritten in place in every 20th file (5 %),
#   - an append to every 37th file,
#   - every 61st file deleted,
#   - a few bytes inserted at the start of every 97th file,
#   - and, in the "new files" variant only, new files of about 3 % of the tree.
#
#   bench/delta.sh [--tree-mib N] [--threads N] [--runs N] [--keep] [--inputs-only]
#
# For kelp with its defaults, --delta-max and --no-delta it reports: the archive of
# both images, the second image's increment (archive of both - archive of the
# first), create wall and CPU time and peak memory, and x and t wall and CPU time;
# zstd -6 of the same two images gives the scale. Commands of one table run
# interleaved, best of --runs (default 3). Uses bash, /usr/bin/time, tar, zstd,
# mke2fs; kelp is build/kelp.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

tree_mib=750
threads=2
runs=3
keep=0
inputs_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --tree-mib) tree_mib=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --inputs-only) inputs_only=1; shift ;;  # make the images (for bench/packs.sh) and stop
    *) echo "usage: bench/delta.sh [--tree-mib N] [--threads N] [--runs N] [--keep] [--inputs-only]" >&2; exit 2 ;;
  esac
done

kelp=$PWD/build/kelp
require_tools /usr/bin/time zstd tar mke2fs "$kelp"

work=$PWD/bench/work/delta
mkdir -p "$work"

# ---- Inputs -------------------------------------------------------------------------

# Applies the drift to the tree in $1 (every n-th file of its sorted list).
drift() {
  local root=$1 i=0 f size
  while IFS= read -r f; do
    i=$((i + 1))
    size=$(stat -c %s "$f")
    if [ $((i % 61)) -eq 7 ]; then
      rm -f "$f"
      continue
    fi
    if [ $((i % 20)) -eq 3 ] && [ "$size" -gt 64 ]; then
      printf 'kelp%04d' "$i" | dd of="$f" bs=1 seek=$((size / 3)) conv=notrunc status=none
    fi
    if [ $((i % 37)) -eq 5 ]; then
      head -c 2048 /usr/share/common-licenses/GPL-3 >>"$f"
    fi
    if [ $((i % 97)) -eq 11 ]; then
      { printf 'inserted %d\n' "$i"; cat "$f"; } >"$f.new" && mv "$f.new" "$f"
    fi
  done < <(find "$root" -type f | sort)
}

# The images are made from one tree in turn: v1, then the drifted tree (v2), then
# the drifted tree with new files (v2new), so that unchanged files keep their
# inode times, as they would on a real machine between two backups.
make_inputs() {
  [ -f "$work/v2new.img" ] && [ "$(cat "$work/tree.size" 2>/dev/null)" = "$tree_mib" ] && return
  rm -rf "$work/tree" "$work"/*.img
  echo "collecting ${tree_mib} MiB of system files" >&2
  collect_system_files "$tree_mib" "$work/tree" $((tree_mib * 3 / 100))
  # Reading every file once settles its access time, which the images record.
  find "$work/tree" -type f -exec cat {} + >/dev/null
  # One image size for all three, so that only the content differs.
  local image_kib
  image_kib=$(($(du -sk "$work/tree" | cut -f1) * 13 / 10 + $(awk '{ s += $1 } END { print int(s / 1024) }' \
    < <(xargs -d '\n' stat -c %s <"$work/tree.next")) + 65536))
  echo "making ext4 images" >&2
  make_image v1 "$image_kib"
  drift "$work/tree"
  make_image v2 "$image_kib"
  mkdir -p "$work/tree/new"
  tar -cf - --files-from="$work/tree.next" 2>/dev/null | tar -xf - -C "$work/tree/new" || true
  make_image v2new "$image_kib"
  echo "$tree_mib" >"$work/tree.size"
}

# One file system at two moments: the same UUID, hash seed and creation times, as
# a machine's disk keeps them between two backups (mke2fs would otherwise draw new
# ones, and the UUID seeds every metadata checksum).
make_image() {
  E2FSPROGS_FAKE_TIME=1700000000 mke2fs -q -t ext4 -b 4096 -U 6b656c70-0000-4000-8000-000000000001 \
    -E hash_seed=6b656c70-0000-4000-8000-000000000002 -d "$work/tree" "$work/$1.img" "$2k" >/dev/null
}

# ---- Measuring ----------------------------------------------------------------------

# One variant: the first image and the second image $1.
bench_variant() {
  local second=$1 title=$2
  local first=$work/v1.img both_bytes
  both_bytes=$(($(stat -c %s "$first") + $(stat -c %s "$work/$second.img")))
  cat "$first" "$work/$second.img" >/dev/null
  wall_of=() cpu_of=() rss_of=() anon_of=()

  local -A option=([defaults]="" [delta-max]="--delta-max" [no-delta]="--no-delta")
  local -A first_size
  local setting specs=()
  for setting in defaults delta-max no-delta; do
    rm -f "$work/first.kelp"
    "$kelp" -j "$threads" c "$work/first.kelp" "$first" ${option[$setting]} 2>/dev/null
    first_size[$setting]=$(stat -c %s "$work/first.kelp")
    specs+=("c $setting" "rm -f '$work/$setting.kelp'"
      "'$kelp' -j $threads c '$work/$setting.kelp' '$first' '$work/$second.img' ${option[$setting]}")
  done
  specs+=("zstd" "rm -f '$work/both.zst'"
    "bash -c \"cat '$first' '$work/$second.img' | zstd -6 -T$threads -q -o '$work/both.zst'\"")
  interleave "$runs" "${specs[@]}"
  specs=()
  for setting in defaults delta-max no-delta; do
    specs+=("x $setting" "rm -rf '$work/out'" "'$kelp' -j $threads x '$work/$setting.kelp' -o '$work/out'")
    specs+=("t $setting" "true" "'$kelp' -j $threads t '$work/$setting.kelp'")
  done
  interleave "$runs" "${specs[@]}"

  printf '\n%s: %.0f MiB of images\n' "$title" "$(mib "$both_bytes")"
  printf '%-16s %9s %9s %8s %8s %8s %8s %8s %8s %8s\n' "" "archive" "increment" "c wall" "c cpu" "c anon" \
    "x wall" "x cpu" "t wall" "t cpu"
  printf '%-16s %9s %9s %8s %8s %8s %8s %8s %8s %8s\n' "" "MiB" "MiB" "s" "s" "MiB" "s" "s" "s" "s"
  printf '%-16s %9.1f %9s %8.2f %8.2f %8d\n' "zstd -6 -T$threads" "$(mib "$(stat -c %s "$work/both.zst")")" "" \
    "${wall_of[zstd]}" "${cpu_of[zstd]}" "${anon_of[zstd]}"
  local -A size increment
  for setting in defaults delta-max no-delta; do
    size[$setting]=$(stat -c %s "$work/$setting.kelp")
    increment[$setting]=$((size[$setting] - first_size[$setting]))
    printf '%-16s %9.1f %9.1f %8.2f %8.2f %8d %8.2f %8.2f %8.2f %8.2f\n' "kelp $setting" \
      "$(mib "${size[$setting]}")" "$(mib "${increment[$setting]}")" \
      "${wall_of[c $setting]}" "${cpu_of[c $setting]}" "${anon_of[c $setting]}" \
      "${wall_of[x $setting]}" "${cpu_of[x $setting]}" "${wall_of[t $setting]}" "${cpu_of[t $setting]}"
  done
  printf '  %-44s %.3f (target <= 0.25)\n' "increment, defaults / no-delta" \
    "$(calc "${increment[defaults]} / ${increment[no-delta]}")"
  printf '  %-44s %.2f (target <= 1.25)\n' "c wall, defaults / no-delta" \
    "$(calc "${wall_of[c defaults]} / ${wall_of[c no-delta]}")"
  printf '  %-44s %.2f\n' "c cpu, defaults / no-delta" "$(calc "${cpu_of[c defaults]} / ${cpu_of[c no-delta]}")"
  printf '  %-44s %.3f (target <= 1)\n' "archive, delta-max / defaults" \
    "$(calc "${size[delta-max]} / ${size[defaults]}")"
  printf '  %-44s %d MiB (target < 400 for 2 GiB)\n' "c peak anonymous, defaults" "${anon_of[c defaults]}"
  cmp -s "$work/v1.img" "$work/out/v1.img" && cmp -s "$work/$second.img" "$work/out/$second.img" ||
    { echo "  RESTORED IMAGES DIFFER" >&2; exit 1; }
  echo "  restored images are identical"
}

make_inputs
[ "$inputs_only" = 1 ] && exit 0
bench_variant v2 "drifted, no new files"
bench_variant v2new "drifted, with new files"

[ "$keep" = 1 ] || rm -rf "$work/out" "$work"/*.kelp "$work"/*.zst
