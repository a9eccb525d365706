#!/usr/bin/env bash
# Builds kelp (installing what is missing on first use) and runs every test, then
# builds the Debian package and tests it (scripts/package.sh), the sanitizer runs
# (scripts/sanitize.sh) and a short fuzzing run of every fuzz target
# (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs one phase, then prints how long it took.
phase() {
  local started=$SECONDS
  "$@"
  echo "test.sh: $* took $((SECONDS - started)) s" >&2
}

phase scripts/setup.sh
phase ctest --test-dir build --output-on-failure -j "$(nproc)"
phase scripts/package.sh --test
phase scripts/sanitize.sh
phase scripts/fuzz.sh smoke
