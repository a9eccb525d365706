#!/usr/bin/env bash
# Ten versions of the many-file tree of bench/run.sh, 1 % of its files changed
# (a line appended) before each `kelp a`: the total archive against the first
# version's size, an exact restore of version 5, and the time of `kelp t` after
# versions 1, 5 and 10 against the bytes stored, pinned to two cores.
#
#   bench/versions_series.sh [--cores A,B]
#
# kelp is build/kelp, or $KELP when set.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

usage="usage: bench/versions_series.sh [--cores A,B]"
cores=11,12
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

kelp=${KELP:-$PWD/build/kelp}
require_tools /usr/bin/time taskset "$kelp"
work=$PWD/bench/work
mkdir -p "$work"
make_many
threads=$(($(tr -cd , <<<"$cores" | wc -c) + 1))
pin="taskset -c $cores"
series=$work/series
rm -rf "$series"
mkdir -p "$series"
cp -a "$work/many" "$series/tree"
archive=$series/t.kelp

# Appends a line to every hundredth file, starting at a different one each version.
change_one_percent() {
  local version=$1 i=0 f
  while IFS= read -r f; do
    if [ $(((i + version) % 100)) -eq 0 ]; then printf 'version %s\n' "$version" >>"$f"; fi
    i=$((i + 1))
  done < <(find "$series/tree" -type f | sort)
}

# Times `kelp t` (best of 3) into t_wall, t_cpu.
time_test() {
  local best_wall="" best_cpu=""
  for _ in 1 2 3; do
    measure_once $pin "$kelp" -j "$threads" t "$archive"
    if [ -z "$best_wall" ] || awk "BEGIN { exit !($wall < $best_wall) }"; then best_wall=$wall best_cpu=$cpu; fi
  done
  t_wall=$best_wall t_cpu=$best_cpu
}

printf '%-8s %12s %10s %10s %8s %8s\n' version "archive B" "added B" "a wall s" "t wall" "t cpu"
$pin "$kelp" -j "$threads" c "$archive" "$series/tree" 2>/dev/null
first=$(stat -c %s "$archive")
previous=$first
time_test
printf '%-8s %12s %10s %10s %8.2f %8.2f\n' 1 "$first" "$first" "-" "$t_wall" "$t_cpu"
for version in 2 3 4 5 6 7 8 9 10; do
  change_one_percent "$version"
  measure_once $pin "$kelp" -j "$threads" a "$archive" "$series/tree"
  a_wall=$wall
  size=$(stat -c %s "$archive")
  if [ "$version" = 5 ]; then cp -a "$series/tree" "$series/tree-5"; fi
  line=$(printf '%-8s %12s %10s %10.2f' "$version" "$size" $((size - previous)) "$a_wall")
  if [ "$version" = 5 ] || [ "$version" = 10 ]; then
    time_test
    line+=$(printf ' %8.2f %8.2f' "$t_wall" "$t_cpu")
  fi
  echo "$line"
  previous=$size
done
printf '\ntotal / first version   %.3f   (target <= 1.2)\n' "$(calc "$(stat -c %s "$archive") / $first")"
rm -rf "$series/out"
"$kelp" x "$archive" --version 5 -o "$series/out" 2>/dev/null
if diff -r "$series/tree-5" "$series/out/tree" >/dev/null; then
  echo "x --version 5 restores version 5 exactly"
else
  echo "x --version 5 differs from version 5" >&2
  exit 1
fi
rm -rf "$series"
