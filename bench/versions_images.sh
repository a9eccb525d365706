#!/usr/bin/env bash
# The drifting disk images of bench/delta.sh as two versions of one file: the
# first image backed up as disk.img, then the second image put in its place and
# backed up again. Reports the second version's increment for kelp (`c`, then
# `a`; and, as a backup series settles, `c`, an `a` of the same image touched,
# which stores the chunk ids and file identities once, then `a` of the second
# image), for kelp's `c` of both images (the second image's increment inside one
# archive), and for restic and zpaq when installed, with the wall and CPU time of
# each backup, interleaved, best of --runs, pinned to two cores.
#
#   bench/versions_images.sh [--tree-mib N] [--runs N] [--cores A,B]
#
# The images are bench/delta.sh's (made with its --inputs-only when missing).
# kelp is build/kelp, or $KELP when set.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

usage="usage: bench/versions_images.sh [--tree-mib N] [--runs N] [--cores A,B]"
tree_mib=750
runs=3
cores=11,12
while [ $# -gt 0 ]; do
  case "$1" in
    --tree-mib) tree_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

kelp=${KELP:-$PWD/build/kelp}
require_tools /usr/bin/time taskset "$kelp"
work=$PWD/bench/work
images=$work/delta
[ "$(cat "$images/tree.size" 2>/dev/null)" = "$tree_mib" ] && [ -f "$images/v2.img" ] ||
  bench/delta.sh --inputs-only --tree-mib "$tree_mib"
pin="taskset -c $cores"
threads=$(($(tr -cd , <<<"$cores" | wc -c) + 1))
dir=$work/v-images
size_of() { du -sb --apparent-size "$1" | cut -f1; }

# Per tool: the first backup of v1 as disk.img, then v2 in its place.
first() { echo "rm -rf '$dir/$1' && mkdir -p '$dir/$1/in' && cp '$images/v1.img' '$dir/$1/in/disk.img'${2:+ && $2} && sync"; }
second() { echo "du -sb --apparent-size '$2' | cut -f1 >'$dir/$1.size' && cp '$images/v2.img' '$dir/$1/in/disk.img' && sync"; }
k=$dir/kelp s=$dir/settled
specs=("kelp 1" "$(first kelp)" "$pin '$kelp' -j $threads c '$k/t.kelp' '$k/in'"
  "kelp 2" "$(second kelp "$k/t.kelp")" "$pin '$kelp' -j $threads a '$k/t.kelp' '$k/in'"
  "kelp settled 1"
  "$(first settled) && '$kelp' -j $threads c '$s/t.kelp' '$s/in' 2>/dev/null && touch '$s/in/disk.img'"
  "$pin '$kelp' -j $threads a '$s/t.kelp' '$s/in'"
  "kelp settled 2" "$(second settled "$s/t.kelp")" "$pin '$kelp' -j $threads a '$s/t.kelp' '$s/in'"
  "kelp both" "rm -f '$dir/both.kelp'" "$pin '$kelp' -j $threads c '$dir/both.kelp' '$images/v1.img' '$images/v2.img'"
  "kelp one" "rm -f '$dir/one.kelp'" "$pin '$kelp' -j $threads c '$dir/one.kelp' '$images/v1.img'")
tools=(kelp)
if command -v restic >/dev/null; then
  export RESTIC_PASSWORD=bench
  r=$dir/restic
  tools+=(restic)
  specs+=("restic 1" "$(first restic "restic init -q -r '$r/repo'")" "$pin restic -q -r '$r/repo' backup '$r/in'"
    "restic 2" "$(second restic "$r/repo")" "$pin restic -q -r '$r/repo' backup '$r/in'")
fi
if command -v zpaq >/dev/null; then
  z=$dir/zpaq
  tools+=(zpaq)
  specs+=("zpaq 1" "$(first zpaq)" "$pin zpaq add '$z/t.zpaq' '$z/in' -t$threads"
    "zpaq 2" "$(second zpaq "$z/t.zpaq")" "$pin zpaq add '$z/t.zpaq' '$z/in' -t$threads")
fi
mkdir -p "$dir"
interleave "$runs" "${specs[@]}"

declare -A store_of=([kelp]=$k/t.kelp [restic]=${r:-}/repo [zpaq]=${z:-}/t.zpaq)
printf '\nimages: %s and %s bytes\n' "$(stat -c %s "$images/v1.img")" "$(stat -c %s "$images/v2.img")"
printf '%-8s %12s %12s   %8s %8s   %8s %8s\n' tool "first B" "+v2 B" "v1 wall" "cpu" "v2 wall" "cpu"
for tool in "${tools[@]}"; do
  before=$(cat "$dir/$tool.size")
  printf '%-8s %12s %12s   %8.2f %8.2f   %8.2f %8.2f\n' "$tool" "$before" $(($(size_of "${store_of[$tool]}") - before)) \
    "${wall_of[$tool 1]}" "${cpu_of[$tool 1]}" "${wall_of[$tool 2]}" "${cpu_of[$tool 2]}"
done
inside=$(($(stat -c %s "$dir/both.kelp") - $(stat -c %s "$dir/one.kelp")))
printf 'kelp c of both images: the second one adds %s bytes\n' "$inside"
kelp_inc=$(($(size_of "$k/t.kelp") - $(cat "$dir/kelp.size")))
settled_inc=$(($(size_of "$s/t.kelp") - $(cat "$dir/settled.size")))
printf 'kelp a increment / c-of-both increment  %.3f   (target <= 1)\n' "$(calc "$kelp_inc / $inside")"
printf 'settled: a of the second image adds %s bytes in %.2f s wall, %.2f s cpu; / c-of-both increment %.3f\n' \
  "$settled_inc" "${wall_of[kelp settled 2]}" "${cpu_of[kelp settled 2]}" "$(calc "$settled_inc / $inside")"
if [ -n "${r:-}" ]; then
  restic_inc=$(($(size_of "$r/repo") - $(cat "$dir/restic.size")))
  printf 'kelp a increment / restic increment     %.3f   (target <= 0.5)\n' "$(calc "$kelp_inc / $restic_inc")"
fi
"$kelp" t "$k/t.kelp" >/dev/null
rm -rf "$dir"
