#!/usr/bin/env bash
# What the live status line costs kelp c, x and t on the many-file tree of
# bench/run.sh (about 25,000 files): each command with the line drawn (--progress,
# standard error to a file, as a terminal would get it) against the same command
# without it, interleaved (each round in another order), best of --runs
# (default 5). With $BASE set to another kelp binary (a build from before the
# line existed), that build runs alongside, so the cost of the counters
# themselves, which are bumped either way, shows too.
#
#   bench/progress.sh [--threads N] [--runs N]
#
# Reports wall and CPU (user + sys) time and the ratio of each variant to the
# plain run. kelp is build/kelp, or $KELP when set.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

threads=4
runs=5
usage="usage: bench/progress.sh [--threads N] [--runs N]"
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

kelp=${KELP:-$PWD/build/kelp}
base=${BASE:-}
require_tools /usr/bin/time "$kelp" ${base:+"$base"}

work=$PWD/bench/work
mkdir -p "$work"
make_many
tree=$work/many
find "$tree" -type f -print0 | xargs -0 cat >/dev/null

archive=$work/progress.kelp
out=$work/progress-out

# The specs of `interleave` for command $1 (c, x or t) of each build and variant.
specs_for() {
  local command=$1 label binary variant
  local -a builds=("kelp" "$kelp")
  [ -n "$base" ] && builds+=("base" "$base")
  for ((b = 0; b < ${#builds[@]}; b += 2)); do
    label=${builds[b]}
    binary=${builds[b + 1]}
    for variant in "" " --progress"; do
      # The older build has no --progress.
      [ "$label" = base ] && [ -n "$variant" ] && continue
      case $command in
        c) specs+=("$label c$variant" "rm -f '$work/$label.kelp' && sync"
                   "'$binary' -j $threads c$variant '$work/$label.kelp' '$tree'") ;;
        x) specs+=("$label x$variant" "rm -rf '$out' && sync" "'$binary' -j $threads x$variant '$archive' -o '$out'") ;;
        t) specs+=("$label t$variant" "sync" "'$binary' -j $threads t$variant '$archive'") ;;
      esac
    done
  done
}

rm -f "$archive"
"$kelp" -j "$threads" c -q "$archive" "$tree"
wall_of=() cpu_of=() rss_of=() anon_of=()
# Each round starts with another variant: a run right after a deletion of the
# previous run's output has been seen to be slower than the others.
for command in c x t; do
  specs=()
  specs_for "$command"
  variants=$((${#specs[@]} / 3))
  for ((round = 0; round < runs; round++)); do
    first=$((round % variants * 3))
    interleave 1 "${specs[@]:first}" "${specs[@]:0:first}"
  done
done

printf '\nmany-file tree: %s files, %s threads, best of %s\n' "$(find "$tree" -type f | wc -l)" "$threads" "$runs"
printf '%-24s %9s %8s %8s %8s %8s\n' "" "" "wall s" "cpu s" "RSS MiB" "anon MiB"
for command in c x t; do
  row "kelp $command" ""
  row "kelp $command --progress" ""
  [ -n "$base" ] && row "base $command" ""
done
for command in c x t; do
  for other in "kelp $command --progress" ${base:+"base $command"}; do
    printf '  %-32s wall %.3f x, cpu %.3f x\n' "$other / kelp $command" \
      "$(calc "${wall_of[$other]} / ${wall_of[kelp $command]}")" \
      "$(calc "${cpu_of[$other]} / ${cpu_of[kelp $command]}")"
  done
done
rm -rf "$out" "$archive" "$work/kelp.kelp" "$work/base.kelp"
