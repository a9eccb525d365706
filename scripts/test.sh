#!/usr/bin/env bash
# Builds kelp (installing what is missing on first use) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
