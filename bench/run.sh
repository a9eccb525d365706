#!/usr/bin/env bash
# Measures kelp c, x and t against zstd and tar on the same bytes, per corpus:
#   many    a many-file tree: every fifth file of a sorted walk of system folders
#           (docs, Python, headers, locales, libraries, /etc; about 25,000 files),
#           with every 40th file hard-linked again under links/;
#   tree    about 1 GiB of system files, the first of a fixed walk (fewer, larger
#           files);
#   images  the two drifting ext4 images of bench/delta.sh.
#
#   bench/run.sh [--corpus many|tree|images|all] [--threads N] [--runs N] [--keep]
#
# The peers work on a tar of the corpus: zstd -6 for c, zstd -d | tar x for x,
# zstd -t for t. "zstd -6 lazy2" is zstd -6 with the match finder that kelp's
# packs are compressed with at level 6, which bounds what c can reach. Every pair
# runs interleaved in one invocation, best of --runs (default 3), and is reported
# as wall and CPU (user + sys) time with kelp's ratio to its peer, and peak memory
# (resident, and anonymous as sampled from /proc).
# "c, twice" archives the corpus and a hard-linked copy of it, so that half the
# input is duplicate. Uses bash, /usr/bin/time, tar, zstd and mke2fs; kelp is
# build/kelp, or $KELP when set (to compare two builds).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

corpora=(many tree images)
threads=2
runs=3
keep=0
usage="usage: bench/run.sh [--corpus many|tree|images|all] [--threads N] [--runs N] [--keep]"
while [ $# -gt 0 ]; do
  case "$1" in
    --corpus) [ "$2" = all ] || corpora=("$2"); shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

kelp=${KELP:-$PWD/build/kelp}
require_tools /usr/bin/time zstd tar mke2fs "$kelp"

work=$PWD/bench/work
mkdir -p "$work"

# ---- Inputs -------------------------------------------------------------------------

make_many() { make_many_tree "$work/many"; }

make_tree() {
  [ -d "$work/tree" ] && return
  echo "collecting 1 GiB of system files into $work/tree" >&2
  collect_system_files 1024 "$work/tree"
}

make_images() {
  bench/delta.sh --inputs-only
}

# The inputs of corpus $1, one per line.
inputs_of() {
  case $1 in
    many | tree) echo "$work/$1" ;;
    images) printf '%s\n' "$work/delta/v1.img" "$work/delta/v2.img" ;;
  esac
}

# A tar of corpus $1 for the peers, made once.
tar_of() {
  local tar=$work/$1.tar
  if [ ! -f "$tar" ]; then
    local -a inputs
    mapfile -t inputs < <(inputs_of "$1")
    tar -cf "$tar" --transform 's|^/||' "${inputs[@]}" 2>/dev/null
  fi
  echo "$tar"
}

# ---- Measuring ----------------------------------------------------------------------

# kelp's ratio to its peer in wall and CPU time.
ratio() {
  local kelp_label=$1 peer_label=$2
  printf '  %-36s wall %.2f x, cpu %.2f x\n' "$kelp_label / $peer_label" \
    "$(calc "${wall_of[$kelp_label]} / ${wall_of[$peer_label]}")" \
    "$(calc "${cpu_of[$kelp_label]} / ${cpu_of[$peer_label]}")"
}

bench_corpus() {
  local name=$1 tar archive=$work/$1.kelp out=$work/out
  local -a inputs
  "make_$name"
  mapfile -t inputs < <(inputs_of "$name")
  tar=$(tar_of "$name")
  local quoted="" input
  for input in "${inputs[@]}"; do quoted+=" '$input'"; done
  # A hard-linked copy doubles the input without doubling the bytes read from disk.
  rm -rf "$work/copy"
  mkdir -p "$work/copy"
  local twice="$quoted"
  for input in "${inputs[@]}"; do
    cp -al "$input" "$work/copy/"
    twice+=" '$work/copy/$(basename "$input")'"
  done
  cat "$tar" >/dev/null
  find "${inputs[@]}" -type f -print0 | xargs -0 cat >/dev/null

  # Each setup ends with sync, so that no run pays for the writeback of the output
  # of the run before it.
  wall_of=() cpu_of=() rss_of=() anon_of=()
  interleave "$runs" \
    "zstd -6" "rm -f '$tar.zst' && sync" "zstd -6 -T$threads -q -f '$tar' -o '$tar.zst'" \
    "zstd -6 lazy2" "rm -f '$tar.lazy2.zst' && sync" \
    "zstd -6 --zstd=strategy=5 -T$threads -q -f '$tar' -o '$tar.lazy2.zst'" \
    "kelp c" "rm -f '$archive' && sync" "'$kelp' -j $threads c '$archive'$quoted" \
    "kelp c, twice" "rm -f '$work/twice.kelp' && sync" "'$kelp' -j $threads c '$work/twice.kelp'$twice"
  interleave "$runs" \
    "zstd -d | tar x" "rm -rf '$out' && mkdir -p '$out' && sync" \
    "bash -c \"zstd -d -q -c '$tar.zst' | tar -xf - -C '$out'\"" \
    "kelp x" "rm -rf '$out' && sync" "'$kelp' -j $threads x '$archive' -o '$out'" \
    "zstd -t" "sync" "zstd -t -q '$tar.zst'" \
    "kelp t" "sync" "'$kelp' -j $threads t '$archive'"

  local files
  files=$(find "${inputs[@]}" -type f | wc -l)
  printf '\n%s: %s files, %.0f MiB of tar\n' "$name" "$files" "$(mib "$(stat -c %s "$tar")")"
  printf '%-24s %9s %8s %8s %8s %8s\n' "" "MiB" "wall s" "cpu s" "RSS MiB" "anon MiB"
  row "zstd -6" "$(stat -c %s "$tar.zst")"
  row "zstd -6 lazy2" "$(stat -c %s "$tar.lazy2.zst")"
  row "kelp c" "$(stat -c %s "$archive")"
  row "kelp c, twice" "$(stat -c %s "$work/twice.kelp")"
  row "zstd -d | tar x" ""
  row "kelp x" ""
  row "zstd -t" ""
  row "kelp t" ""
  ratio "kelp c" "zstd -6"
  ratio "kelp c" "zstd -6 lazy2"
  printf '  %-36s cpu %.2f x\n' "kelp c, twice / zstd -6 per input byte" \
    "$(calc "${cpu_of[kelp c, twice]} / (2 * ${cpu_of[zstd -6]})")"
  ratio "kelp x" "zstd -d | tar x"
  ratio "kelp t" "zstd -t"
  printf '  %-36s %.3f\n' "size, kelp c / zstd -6" "$(calc "$(stat -c %s "$archive") / $(stat -c %s "$tar.zst")")"

  # kelp x ran after zstd's restore in every round, so the output folder is kelp's.
  for input in "${inputs[@]}"; do
    if ! diff -r --no-dereference "$out/$(basename "$input")" "$input" >/dev/null; then
      echo "  RESTORED $(basename "$input") DIFFERS" >&2
      exit 1
    fi
  done
  echo "  restored inputs are identical"
  rm -rf "$work/copy" "$out"
  rm -f "$tar.lazy2.zst"
  [ "$keep" = 1 ] || rm -f "$archive" "$work/twice.kelp" "$tar.zst"
}

for corpus in "${corpora[@]}"; do
  case $corpus in
    many | tree | images) bench_corpus "$corpus" ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
