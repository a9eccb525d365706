#!/usr/bin/env bash
# check_layering.sh COMPILER FLAGS_FILE VISIBLE HIDDEN
#
# Compiles one include at a time with the compiler flags of a library's own
# sources (FLAGS_FILE, one flag a line): each header of the comma list VISIBLE
# must compile, and each header of HIDDEN must fail as a header that is not
# found. The visible ones show that a refusal is the layering's, not a flag's.
set -euo pipefail
compiler=$1 flags_file=$2
IFS=, read -r -a visible <<<"$3"
IFS=, read -r -a hidden <<<"$4"
mapfile -t flags < <(grep -v '^$' "$flags_file")

# Compiles `#include "$1"` with the library's flags; prints the compiler's words.
probe() {
  "$compiler" "${flags[@]}" -fsyntax-only -x c++ - <<<"#include \"$1\"" 2>&1
}

failed=0
for header in "${visible[@]}"; do
  if ! output=$(probe "$header"); then
    echo "FAIL: $header should be visible, but does not compile:" >&2
    echo "$output" >&2
    failed=1
  fi
done
for header in "${hidden[@]}"; do
  if output=$(probe "$header"); then
    echo "FAIL: $header compiles, but this library may not include it" >&2
    failed=1
  elif ! grep -qE "${header//./\\.}.*(No such file|not found)" <<<"$output"; then
    echo "FAIL: $header should fail as not found, but failed otherwise:" >&2
    echo "$output" >&2
    failed=1
  fi
done
exit "$failed"
