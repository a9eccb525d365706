#!/usr/bin/env bash
# Measures quillon, kelp's exact deflate re-creation, on the streams of real
# compressors (zlib through its API, gzip, pigz, Info-ZIP zip, jar and wheel
# members and PNG images shipped by Debian, 7-Zip, libdeflate, zopfli), made on
# this machine from its own files, including a stream of 36 MiB of plain data for
# zlib and gzip:
#
#   bench/quillon.sh [FAMILY...]        (default: every family)
#
# One row per family: streams; the share that analysis accepts; streams re-created
# exactly; median and 90th percentile of the correction bytes per stream and of
# their share of the stream's deflate size; analysis and re-creation speed in MB/s
# of plain data per CPU second (one core); the largest growth of resident memory
# during one stream, and the process's peak. Under each row come the failures
# (anything analysis accepted that did not re-create exactly and, in the target
# families of the tests, anything it declined), which fail the run, and the
# reasons streams were declined, with their counts. The compressors come
# from scripts/setup.sh; a family whose compressor is missing is skipped.
# Uses build/bench/quillon_bench (cmake --build build --target quillon_bench),
# or $QUILLON_BENCH when set.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

bench=${QUILLON_BENCH:-$PWD/build/bench/quillon_bench}
require_tools "$bench"

families=("$@")
if [ ${#families[@]} -eq 0 ]; then mapfile -t families < <("$bench" --list); fi

"$bench" --header
status=0
# A process per family, so that each reports its own peak memory.
for family in "${families[@]}"; do
  "$bench" "$family" || status=1
done
exit "$status"
