#!/usr/bin/env bash
# Fuzzing of kelp's readers with libFuzzer. Builds the targets of fuzz/ with clang
# 16, AddressSanitizer and UBSan in build-asan/ (shared with scripts/sanitize.sh),
# makes their seed corpora with the kelp binary of that build (fuzz/make_seeds.sh),
# and runs them:
#
#   scripts/fuzz.sh [smoke]                 every target for KELP_FUZZ_SECONDS (15)
#                                           seconds; what CI runs
#   scripts/fuzz.sh long TARGET [SECONDS]   one target for SECONDS (3600), keeping its
#                                           corpus and findings in fuzz/work/TARGET/
#
# jpeg_restore's JPEG workers run libjxl and kelp's code around it where no
# sanitizer report is seen, and the target takes any death of a worker for a crash
# of libjxl. So a long run of it ends by replaying its corpus through that code in
# a process of its own (fuzz/jpeg_codec_replay): a crash or report whose first
# frame past the sanitizers' own is kelp's is a crash finding; one in libjxl is
# reported and tolerated.
#
# Targets: archive_list, archive_extract, delta_decode, quillon_recreate,
# deflate_container, jpeg_restore. A smoke run keeps its findings in fuzz/work/smoke/TARGET/. A crash (sanitizer report,
# abort, deadly signal) or a leak fails the script, and so does an out-of-memory
# or timeout finding unless KELP_FUZZ_TOLERATE_LIMITS=1, which reports those and
# fuzzes on.
# Run a reproducer again with: build-asan/fuzz/fuzz_TARGET FILE
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(archive_list archive_extract delta_decode quillon_recreate deflate_container jpeg_restore)
build=build-asan
work=fuzz/work
seeds=$work/seeds
tolerate_limits=${KELP_FUZZ_TOLERATE_LIMITS:-0}
# Findings of the whole run, one line each; any line in `failures` fails it.
findings_report=()
failures=()

# Seed archives are a few kilobytes; mutations may grow them up to this.
fuzz_options=(-max_len=65536 -rss_limit_mb=2048 -timeout=10 -close_fd_mask=3 -print_final_stats=1)
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

usage() {
  echo "usage: scripts/fuzz.sh [smoke] | scripts/fuzz.sh long TARGET [SECONDS]" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
}

build_harness() {
  scripts/sanitize.sh build-asan kelp quillon_seeds deflate_container_seeds jpeg_crash_seed jpeg_codec_replay \
    "${targets[@]/#/fuzz_}"
}

make_seeds() {
  fuzz/make_seeds.sh "$build/kelp" "$seeds"
  "$build/fuzz/quillon_seeds" "$seeds/quillon"
  "$build/fuzz/deflate_container_seeds" "$seeds/containers" "$seeds"/container-files/*
  fuzz/make_jpeg_seeds.sh "$build/fuzz/jpeg_crash_seed" "$seeds/jpeg"
}

# The seed folder of a target.
seeds_of() {
  case $1 in
    delta_decode) echo "$seeds/deltas" ;;
    quillon_recreate) echo "$seeds/quillon" ;;
    deflate_container) echo "$seeds/containers" ;;
    jpeg_restore) echo "$seeds/jpeg" ;;
    *) echo "$seeds/archives" ;;
  esac
}

# Runs TARGET for SECONDS over CORPUS (written to) and its seeds, findings going
# to FINDINGS/. The target's scratch folders live in a temporary folder removed
# afterwards, also when a crash kept the target from removing them itself.
run_fuzzer() {
  local target=$1 seconds=$2 corpus=$3 findings=$4 scratch status=0
  scratch=$(mktemp -d)
  TMPDIR=$scratch "$build/fuzz/fuzz_$target" "${fuzz_options[@]}" -max_total_time="$seconds" \
    -artifact_prefix="$findings/" "$corpus" "$(seeds_of "$target")" || status=$?
  chmod -R u+rwx "$scratch" 2>/dev/null || true
  rm -rf "$scratch"
  return "$status"
}

# The reproducer that the fuzzer log LOG names, or nothing.
reproducer_in() {
  sed -n 's/^.*Test unit written to \(.*\)$/\1/p' "$1" | grep -v '/slow-unit-' | tail -n 1 || true
}

# The kind of finding in LOG with reproducer FILE: crash, leak, out-of-memory or
# timeout. Allocations too large for AddressSanitizer count as out-of-memory.
kind_of() {
  local log=$1 file=$2
  case $(basename "$file") in
    leak-*) echo leak ;;
    timeout-*) echo timeout ;;
    oom-*) echo out-of-memory ;;
    *)
      if grep -q -E 'AddressSanitizer: (allocation-size-too-big|out-of-memory|requested allocation size)' "$log"; then
        echo out-of-memory
      else
        echo crash
      fi
      ;;
  esac
}

# The first frames of kelp's code in LOG, to tell findings apart at a glance.
kelp_frames() {
  grep -E '^ *#[0-9]+ .* in kelp::' "$1" | head -n 3 | sed -E 's/^ *#[0-9]+ 0x[0-9a-f]+ in /    at /' || true
}

# LOG without the fuzzer's progress lines: the report and the final statistics.
show_log() {
  grep -v -E '^#[0-9]+' "$1" >&2 || true
}

# Records the finding of TARGET in LOG; returns 1 when it ends the run.
record_finding() {
  local target=$1 log=$2 file kind line
  file=$(reproducer_in "$log")
  if [ -z "$file" ]; then
    show_log "$log"
    failures+=("$target: the fuzzer failed without a reproducer, see $log")
    return 1
  fi
  kind=$(kind_of "$log" "$file")
  line="$target: $kind, reproducer $file ($(stat -c %s "$file") bytes), log $log"
  findings_report+=("$line")
  findings_report+=("$(kelp_frames "$log")")
  if [ "$kind" = crash ] || [ "$kind" = leak ] || [ "$tolerate_limits" != 1 ]; then
    show_log "$log"
    failures+=("$line")
    return 1
  fi
  echo "fuzz: $line (tolerated: KELP_FUZZ_TOLERATE_LIMITS=1); fuzzing on" >&2
}

# Fuzzes TARGET for SECONDS over CORPUS with findings in FINDINGS/. A tolerated
# finding ends one fuzzer run; the next one gets the time left.
fuzz_target() {
  local target=$1 seconds=$2 corpus=$3 findings=$4 deadline log runs=0
  deadline=$((SECONDS + seconds))
  mkdir -p "$corpus" "$findings"
  echo "fuzz: $target for ${seconds}s (corpus $corpus, findings $findings/)" >&2
  while ((deadline - SECONDS > 0)); do
    runs=$((runs + 1))
    log=$findings/fuzz-$runs.log
    if run_fuzzer "$target" $((deadline - SECONDS)) "$corpus" "$findings" >"$log" 2>&1; then
      grep -h -E '^stat::number_of_executed_units' "$log" | sed "s/^/fuzz: $target: /" >&2 || true
      return 0
    fi
    record_finding "$target" "$log" || return 0
  done
}

smoke() {
  local seconds=${KELP_FUZZ_SECONDS:-15} target
  for target in "${targets[@]}"; do
    rm -rf "$work/smoke/$target"
    fuzz_target "$target" "$seconds" "$work/smoke/$target/corpus" "$work/smoke/$target/findings"
  done
}

# Whose code the crash or sanitizer report in LOG is in: kelp's when it is a UBSan
# report (libjxl is not instrumented) or when its first stack frame past the
# sanitizer runtime is in the replaying program; a library's otherwise.
faulting_code() {
  local log=$1 frame
  if grep -q 'runtime error:' "$log"; then
    echo kelp
    return
  fi
  frame=$(grep -E '^ *#[0-9]+ ' "$log" | grep -v -E '__asan|__interceptor_|__sanitizer|__ubsan|__lsan|libclang_rt' |
    head -n 1 || true)
  case $frame in
    *'(/lib/'* | *'(/usr/lib/'*) echo library ;;
    '') echo library ;;
    *) echo kelp ;;
  esac
}

# Replays jpeg_restore's CORPUS through what its workers run, logs of the inputs
# that crashed in FINDINGS/replay/.
replay_jpeg_corpus() {
  local corpus=$1 logs=$2/replay file log count=0 crashed=0 line
  rm -rf "$logs"
  mkdir -p "$logs"
  for file in "$corpus"/*; do
    [ -f "$file" ] || continue
    count=$((count + 1))
    log=$logs/$(basename "$file").log
    if ASAN_OPTIONS=detect_leaks=0 timeout 60 "$build/fuzz/jpeg_codec_replay" "$file" >"$log" 2>&1; then
      rm -f "$log"
      continue
    fi
    crashed=$((crashed + 1))
    line="reproducer $file ($(stat -c %s "$file") bytes), log $log"
    if [ "$(faulting_code "$log")" = kelp ]; then
      show_log "$log"
      failures+=("jpeg_restore: crash of kelp's code in a worker, $line")
      findings_report+=("jpeg_restore: crash of kelp's code in a worker, $line")
    else
      findings_report+=("jpeg_restore: crash or hang in libjxl (tolerated), $line")
    fi
  done
  echo "fuzz: jpeg_restore: $count corpus inputs replayed through the workers' code, $crashed crashed" >&2
}

long() {
  local target=$1 seconds=$2
  fuzz_target "$target" "$seconds" "$work/$target/corpus" "$work/$target/findings"
  if [ "$target" = jpeg_restore ]; then replay_jpeg_corpus "$work/$target/corpus" "$work/$target/findings"; fi
}

report() {
  local line
  if [ ${#findings_report[@]} -gt 0 ]; then
    echo "fuzz findings:" >&2
    for line in "${findings_report[@]}"; do
      if [ -n "$line" ]; then echo "  $line" >&2; fi
    done
  fi
  if [ ${#failures[@]} -gt 0 ]; then
    echo "FUZZING FAILED:" >&2
    for line in "${failures[@]}"; do echo "  $line" >&2; done
    echo "reproduce with: $build/fuzz/fuzz_TARGET REPRODUCER" >&2
    return 1
  fi
  echo "fuzz: no failing finding" >&2
}

main() {
  local mode=${1:-smoke}
  case $mode in
    smoke) [ $# -le 1 ] || usage ;;
    long) [ $# -ge 2 ] && [ $# -le 3 ] && [[ " ${targets[*]} " == *" $2 "* ]] || usage ;;
    *) usage ;;
  esac
  build_harness
  make_seeds
  if [ "$mode" = smoke ]; then smoke; else long "$2" "${3:-3600}"; fi
  report
}

main "$@"
