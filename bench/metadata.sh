#!/usr/bin/env bash
# What the metadata extension costs on the many-file tree of bench/run.sh (owners,
# exact times, hard links and attributes of about 25,000 files): archive size, and
# the time of c and x, of this build's kelp against a kelp without the extension
# (a build of an earlier commit, given as BASELINE), interleaved, best of --runs.
#
#   bench/metadata.sh BASELINE [--threads N] [--runs N]
#
# Also reports the bytes of the metadata frame itself, and x of the archive with
# the frame cut away (this build, everything but the extension). kelp is
# build/kelp, or $KELP when set.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

usage="usage: bench/metadata.sh BASELINE [--threads N] [--runs N]"
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
baseline=$(realpath "$1")
shift
threads=2
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

kelp=${KELP:-$PWD/build/kelp}
require_tools /usr/bin/time python3 "$kelp" "$baseline"
work=$PWD/bench/work
mkdir -p "$work"
make_many
find "$work/many" -type f -print0 | xargs -0 cat >/dev/null

with=$work/with.kelp without=$work/without.kelp stripped=$work/stripped.kelp out=$work/metadata-out
wall_of=() cpu_of=() rss_of=() anon_of=()
interleave "$runs" \
  "c without" "rm -f '$without' && sync" "'$baseline' -j $threads c '$without' '$work/many'" \
  "c with" "rm -f '$with' && sync" "'$kelp' -j $threads c '$with' '$work/many'"
# The archive with its frame cut away, as a reader of the index alone sees it:
# this build's x of it has every cost of x but the extension's.
python3 - "$with" "$stripped" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
offset, length = struct.unpack("<QQ", data[-24:-8])
area = data[offset:offset + length]
magic = struct.pack("<I", 0x184D2A5B)
at = area.rfind(magic)
while at >= 0 and at + 8 + struct.unpack("<I", area[at + 4:at + 8])[0] != len(area):
    at = area.rfind(magic, 0, at)
open(sys.argv[2], "wb").write(data[:offset + at] + struct.pack("<QQ", offset, at) + data[-8:])
PY
interleave "$runs" \
  "x without" "rm -rf '$out' && sync" "'$baseline' -j $threads x '$without' -o '$out'" \
  "x stripped" "rm -rf '$out' && sync" "'$kelp' -j $threads x '$stripped' -o '$out'" \
  "x with" "rm -rf '$out' && sync" "'$kelp' -j $threads x '$with' -o '$out'"

frame_bytes=$(( $(stat -c %s "$with") - $(stat -c %s "$stripped") ))
printf '\nmany: %s files\n' "$(find "$work/many" -type f | wc -l)"
printf '%-12s %12s %8s %8s\n' "" "bytes" "wall s" "cpu s"
for label in "c without" "c with" "x without" "x stripped" "x with"; do
  size=""
  case $label in
    "c without") size=$(stat -c %s "$without") ;;
    "c with") size=$(stat -c %s "$with") ;;
  esac
  printf '%-12s %12s %8.2f %8.2f\n' "$label" "$size" "${wall_of[$label]}" "${cpu_of[$label]}"
done
printf '  metadata frame        %s bytes\n' "$frame_bytes"
printf '  size with / without   %.4f\n' "$(calc "$(stat -c %s "$with") / $(stat -c %s "$without")")"
printf '  c wall, cpu           %.4f %.4f\n' "$(calc "${wall_of[c with]} / ${wall_of[c without]}")" \
  "$(calc "${cpu_of[c with]} / ${cpu_of[c without]}")"
printf '  x wall, cpu           %.4f %.4f\n' "$(calc "${wall_of[x with]} / ${wall_of[x without]}")" \
  "$(calc "${cpu_of[x with]} / ${cpu_of[x without]}")"
printf '  x with / stripped     %.4f %.4f   (the extension alone)\n' \
  "$(calc "${wall_of[x with]} / ${wall_of[x stripped]}")" "$(calc "${cpu_of[x with]} / ${cpu_of[x stripped]}")"
rm -rf "$out" "$with" "$without" "$stripped"
