#!/usr/bin/env bash
# Runs kelp's tests under sanitizers, built with clang 16 in build folders of their
# own, which later runs reuse:
#
#   scripts/sanitize.sh [asan|tsan|all]       (default: all)
#   scripts/sanitize.sh build-asan [TARGET...]
#
#   asan  AddressSanitizer and UBSan in build-asan/: the CTest suite but for the
#         corpus-scale runs (ASAN_SKIP), whose end-to-end tests run the kelp binary
#         of that build. The same build holds
#         the fuzz targets of fuzz/ (KELP_FUZZ), so that scripts/fuzz.sh reuses it.
#   tsan  ThreadSanitizer in build-tsan/: the threaded parts, that is the create
#         and extract tests (packer, write queue, extract tasks) and the end-to-end
#         runs of c, x and t. scripts/tsan_tbb.cpp shows oneTBB's task orderings
#         to ThreadSanitizer; scripts/tsan.supp suppresses reports in code that is
#         not kelp's.
#   build-asan  only configures and builds build-asan/ (the named targets, or all).
#
# Any sanitizer report fails the run, also one from a kelp process whose failure
# an end-to-end test expected: reports go to files in BUILD/sanitizer-reports/,
# which are printed at the end and fail the run when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

# Configures BUILD with the CMake options OPTIONS... (quick when it already is) and
# builds the targets named in TARGETS (a space-separated list; all when empty).
# All targets reuse one header cache of standard headers (KELP_HEADER_CACHE).
build_tree() {
  local build=$1 targets=$2
  shift 2
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
    -DCMAKE_CXX_COMPILER=clang++-16 -DKELP_HEADER_CACHE=ON "$@" >/dev/null
  # shellcheck disable=SC2086 # a list of target names
  cmake --build "$build" -j 2 ${targets:+--target $targets}
}

build_asan() {
  build_tree build-asan "$*" -DKELP_SANITIZE=ON -DKELP_FUZZ=ON -DKELP_BENCH=OFF
}

# Builds the library that shows oneTBB's task orderings to ThreadSanitizer when it
# is missing or older than its source; prints its path.
tbb_bridge() {
  local library=build-tsan/libkelp_tsan_tbb.so
  if [ ! -f "$library" ] || [ scripts/tsan_tbb.cpp -nt "$library" ]; then
    clang++-16 -std=c++20 -O1 -shared -fPIC -Wall -Wextra -Wpedantic -Wshadow -Wconversion \
      -o "$library" scripts/tsan_tbb.cpp -ldl
  fi
  realpath "$library"
}

# An empty report folder in BUILD that every user may write to: some end-to-end
# tests run kelp as user nobody. Prints its path.
fresh_reports() {
  local reports=$1/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  chmod 1777 "$reports"
  realpath "$reports"
}

# Prints the reports in REPORTS; fails when there is any.
check_reports() {
  local reports=$1 name=$2 file found=0
  for file in "$reports"/*; do
    [ -e "$file" ] || continue
    found=1
    echo "---- $name report $file:" >&2
    cat "$file" >&2
  done
  if [ "$found" = 1 ]; then
    echo "$name: sanitizer reports above (kept in $reports)" >&2
    return 1
  fi
}

# Runs ctest in BUILD with ARGS..., then checks the reports in REPORTS.
run_tests() {
  local build=$1 reports=$2 name=$3 status=0
  shift 3
  ctest --test-dir "$build" --output-on-failure -j 2 "$@" || status=$?
  check_reports "$reports" "$name" || status=1
  if [ "$status" != 0 ]; then echo "$name: FAILED" >&2; fi
  return "$status"
}

# The runs over the deflate corpus and over streams of tens of MiB check exactness
# at scale; the Release suite runs them. Under the sanitizers the same code runs
# through the smaller cases and the damaged-data tests.
ASAN_SKIP='^(Families/Corpus|CorpusLargeStream)\.|\.LongStreams'

asan() {
  local reports
  build_asan
  reports=$(fresh_reports build-asan)
  ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    run_tests build-asan "$reports" "AddressSanitizer and UBSan" -E "$ASAN_SKIP"
}

tsan() {
  local reports bridge
  build_tree build-tsan "kelp create_tests extract_tests e2e_tests" -DKELP_TSAN=ON -DKELP_BENCH=OFF
  bridge=$(tbb_bridge)
  reports=$(fresh_reports build-tsan)
  LD_PRELOAD=$bridge INTEL_LIBITTNOTIFY64=$bridge INTEL_ITTNOTIFY_GROUPS=sync \
    TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:second_deadlock_stack=1:log_path=$reports/tsan" \
    run_tests build-tsan "$reports" ThreadSanitizer -L '^(create|extract|e2e)$'
}

usage() {
  echo "usage: scripts/sanitize.sh [asan|tsan|all] | scripts/sanitize.sh build-asan [TARGET...]" >&2
  exit 2
}

main() {
  local what=${1:-all} status=0
  [ $# -le 1 ] || [ "$what" = build-asan ] || usage
  case $what in
    asan) asan ;;
    tsan) tsan ;;
    all)
      asan || status=1
      tsan || status=1
      return "$status"
      ;;
    build-asan) build_asan "${@:2}" ;;
    *) usage ;;
  esac
}

main "$@"
