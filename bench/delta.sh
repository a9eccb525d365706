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
#   bench/delta.sh [--tree-mib N] [--threads N] [--runs N] [--cores LIST] [--cold-only]
#                  [--keep] [--inputs-only]
#
# For kelp with its defaults, --delta-max and --no-delta it reports: the archive of
# both images, the second image's increment (archive of both - archive of the
# first), create wall and CPU time and peak memory, and x and t wall and CPU time;
# zstd -6 of the same two images gives the scale. Commands of one table run
# interleaved, best of --runs (default 3). Then the cold tier beside zpaq: kelp c
# --cold and zpaq -method 4 (Debian's zpaq, as a black box) of the two drifted
# images, interleaved, wall and CPU time and size, and their ratios; with
# $KELP_BASE (say, main's build) its --cold archive is compared byte for byte with
# kelp's. --cold-only measures only that; --cores runs every command under
# taskset -c LIST. Uses bash, /usr/bin/time, tar, zstd, mke2fs and zpaq; kelp is
# build/kelp.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

tree_mib=750
threads=2
runs=3
keep=0
inputs_only=0
cold_only=0
cores=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --cold-only) cold_only=1; shift ;;
    --tree-mib) tree_mib=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --inputs-only) inputs_only=1; shift ;;  # make the images (for bench/packs.sh) and stop
    *) echo "usage: bench/delta.sh [--tree-mib N] [--threads N] [--runs N] [--cores LIST] [--cold-only] [--keep]" \
      "[--inputs-only]" >&2; exit 2 ;;
  esac
done

kelp=$PWD/build/kelp
base=${KELP_BASE:-}
require_tools /usr/bin/time zstd tar mke2fs "$kelp" ${base:+"$base"}
pin=${cores:+taskset -c $cores}
[ -z "$cores" ] || require_tools taskset

work=$PWD/bench/work/delta
mkdir -p "$work"

# ---- Inputs -------------------------------------------------------------------------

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
  drift_tree "$work/tree"
  make_image v2 "$image_kib"
  mkdir -p "$work/tree/new"
  tar -cf - --files-from="$work/tree.next" 2>/dev/null | tar -xf - -C "$work/tree/new" || true
  make_image v2new "$image_kib"
  echo "$tree_mib" >"$work/tree.size"
}

# One file system at two moments (see make_ext4_image).
make_image() { make_ext4_image "$work/tree" "$work/$1.img" "$2"; }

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
      "$pin '$kelp' -j $threads c '$work/$setting.kelp' '$first' '$work/$second.img' ${option[$setting]}")
  done
  specs+=("zstd" "rm -f '$work/both.zst'"
    "bash -c \"cat '$first' '$work/$second.img' | zstd -6 -T$threads -q -o '$work/both.zst'\"")
  interleave "$runs" "${specs[@]}"
  specs=()
  for setting in defaults delta-max no-delta; do
    specs+=("x $setting" "rm -rf '$work/out'" "$pin '$kelp' -j $threads x '$work/$setting.kelp' -o '$work/out'")
    specs+=("t $setting" "true" "$pin '$kelp' -j $threads t '$work/$setting.kelp'")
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

# kelp --cold against zpaq -method 4 on the first image and its drifted second,
# side by side; with $KELP_BASE, whether its --cold archive has kelp's bytes.
bench_cold() {
  require_tools zpaq
  local first=$work/v1.img second=$work/v2.img specs=()
  cat "$first" "$second" >/dev/null
  wall_of=() cpu_of=() sys_of=() rss_of=() anon_of=()
  specs+=("kelp --cold" "rm -f '$work/cold.kelp'" "$pin '$kelp' -j $threads c '$work/cold.kelp' '$first' '$second' --cold")
  specs+=("zpaq -method 4" "rm -f '$work/cold.zpaq'"
    "$pin zpaq add '$work/cold.zpaq' '$first' '$second' -method 4 -threads $threads")
  [ -z "$base" ] || specs+=("base --cold" "rm -f '$work/base.kelp'"
    "$pin '$base' -j $threads c '$work/base.kelp' '$first' '$second' --cold")
  interleave "$runs" "${specs[@]}"
  local kelp_size zpaq_size label
  kelp_size=$(stat -c %s "$work/cold.kelp") zpaq_size=$(stat -c %s "$work/cold.zpaq")
  printf '\ncold tier: %s and %s, -j %s%s\n' "$(basename "$first")" "$(basename "$second")" "$threads" \
    "${cores:+, cores $cores}"
  printf '%-16s %11s %8s %8s %8s\n' "" "bytes" "wall s" "cpu s" "anon MiB"
  for label in "kelp --cold" "zpaq -method 4" ${base:+"base --cold"}; do
    local file=$work/cold.kelp
    [ "$label" = "zpaq -method 4" ] && file=$work/cold.zpaq
    [ "$label" = "base --cold" ] && file=$work/base.kelp
    printf '%-16s %11d %8.2f %8.2f %8d\n' "$label" "$(stat -c %s "$file")" "${wall_of[$label]}" "${cpu_of[$label]}" \
      "${anon_of[$label]}"
  done
  local wall_ratio
  wall_ratio=$(calc "${wall_of[kelp --cold]} / ${wall_of[zpaq -method 4]}")
  printf '  %-44s wall %.2f, cpu %.2f (target <= 0.8)\n' "time, kelp --cold / zpaq -method 4" "$wall_ratio" \
    "$(calc "${cpu_of[kelp --cold]} / ${cpu_of[zpaq -method 4]}")"
  printf '  %-44s %.3f (target <= 1)\n' "size, kelp --cold / zpaq -method 4" "$(calc "$kelp_size / $zpaq_size")"
  if [ -n "$base" ]; then
    printf '  %-44s %.3f (target <= 1), wall %.2f\n' "size, kelp --cold / base --cold" \
      "$(calc "$kelp_size / $(stat -c %s "$work/base.kelp")")" "$(calc "${wall_of[kelp --cold]} / ${wall_of[base --cold]}")"
    cmp -s "$work/cold.kelp" "$work/base.kelp" && echo "  --cold archives of kelp and base are identical" ||
      echo "  --cold archives of kelp and base differ"
  fi
  rm -rf "$work/out"
  "$kelp" -j "$threads" x "$work/cold.kelp" -o "$work/out" 2>/dev/null
  cmp -s "$first" "$work/out/$(basename "$first")" && cmp -s "$second" "$work/out/$(basename "$second")" ||
    { echo "  RESTORED IMAGES DIFFER" >&2; exit 1; }
  echo "  restored images are identical"
  rm -f "$work/cold.zpaq"
}

make_inputs
[ "$inputs_only" = 1 ] && exit 0
if [ "$cold_only" = 0 ]; then
  bench_variant v2 "drifted, no new files"
  bench_variant v2new "drifted, with new files"
fi
bench_cold

[ "$keep" = 1 ] || rm -rf "$work/out" "$work"/*.kelp "$work"/*.zst
