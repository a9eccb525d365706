#!/usr/bin/env bash
# Measures the pack codecs of kelp c, each against its switch turned off:
#   - the code filter (--no-bcj) on a tree of this machine's executables and
#     shared libraries;
#   - reference packs (--no-ref-packs) on the drifting ext4 images of
#     bench/delta.sh, and on two versions of one software tree (the two newest
#     Debian cloud kernels, downloaded with apt-get);
#   - the cold tier end to end (--cold) against zstd --long=27 -19 and xz -6 of the
#     same two software trees as one tar.
#
#   bench/packs.sh [--code-mib N] [--threads N] [--runs N] [--keep]
#
# Reports archive sizes and create wall and CPU time; commands of one table run
# interleaved, best of --runs (default 3). Uses bash, /usr/bin/time, tar, zstd, xz,
# apt-get, dpkg-deb and mke2fs; kelp is build/kelp.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

code_mib=300
threads=2
runs=3
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --code-mib) code_mib=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: bench/packs.sh [--code-mib N] [--threads N] [--runs N] [--keep]" >&2; exit 2 ;;
  esac
done

kelp=$PWD/build/kelp
require_tools /usr/bin/time zstd xz tar apt-get dpkg-deb "$kelp"
work=$PWD/bench/work/packs
mkdir -p "$work"

mib() { calc "$1 / 1048576"; }

# ---- Inputs -------------------------------------------------------------------------

# Executables and shared libraries, in a fixed order, up to --code-mib.
make_code_tree() {
  [ -d "$work/code" ] && [ "$(cat "$work/code.size" 2>/dev/null)" = "$code_mib" ] && return
  rm -rf "$work/code"
  mkdir -p "$work/code"
  find /usr/bin /usr/sbin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +16k -printf '%s %p\n' | sort -k2 |
    while read -r size path; do
      if [ "$(head -c 4 "$path" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then echo "$size $path"; fi
    done |
    awk -v limit=$((code_mib * 1048576)) '{ total += $1; if (total <= limit) print substr($0, index($0, " ") + 1) }' \
      >"$work/code.files"
  tar -cf - --files-from="$work/code.files" 2>/dev/null | tar -xf - -C "$work/code" || true
  echo "$code_mib" >"$work/code.size"
}

# The two newest cloud kernels that Debian offers, unpacked side by side.
make_kernels() {
  [ -d "$work/kernels/old" ] && [ -d "$work/kernels/new" ] && return
  local names
  mapfile -t names < <(apt-cache search --names-only '^linux-image-[0-9.]+-[0-9]+-cloud-amd64$' |
    cut -d' ' -f1 | sort -V | tail -n 2)
  [ "${#names[@]}" -eq 2 ] || { echo "two cloud kernel packages are needed; apt-get update first" >&2; exit 1; }
  rm -rf "$work/kernels"
  mkdir -p "$work/kernels/debs"
  (cd "$work/kernels/debs" && apt-get download -q "${names[@]}" >/dev/null)
  local debs
  mapfile -t debs < <(ls "$work/kernels/debs"/*.deb | sort -V)
  dpkg-deb -x "${debs[0]}" "$work/kernels/old"
  dpkg-deb -x "${debs[1]}" "$work/kernels/new"
  echo "kernels: ${names[*]}" >&2
}

# ---- Tables -------------------------------------------------------------------------

# kelp with and without one switch on the same inputs: sizes, wall and CPU time.
compare_switch() {
  local title=$1 switch=$2
  shift 2
  local inputs="$*"
  wall_of=() cpu_of=() rss_of=() anon_of=()
  interleave "$runs" \
    "on" "rm -f '$work/on.kelp'" "'$kelp' -j $threads c '$work/on.kelp' $inputs" \
    "off" "rm -f '$work/off.kelp'" "'$kelp' -j $threads c '$work/off.kelp' $inputs $switch"
  local on off
  on=$(stat -c %s "$work/on.kelp")
  off=$(stat -c %s "$work/off.kelp")
  printf '\n%s\n' "$title"
  printf '%-22s %10s %8s %8s %8s\n' "" "MiB" "wall s" "cpu s" "anon MiB"
  printf '%-22s %10.1f %8.2f %8.2f %8d\n' "kelp c" "$(mib "$on")" "${wall_of[on]}" "${cpu_of[on]}" "${anon_of[on]}"
  printf '%-22s %10.1f %8.2f %8.2f %8d\n' "kelp c $switch" "$(mib "$off")" "${wall_of[off]}" "${cpu_of[off]}" \
    "${anon_of[off]}"
  printf '  %-40s %.3f\n' "size, on / off" "$(calc "$on / $off")"
  printf '  %-40s %.2f\n' "wall, on / off" "$(calc "${wall_of[on]} / ${wall_of[off]}")"
  printf '  %-40s %.2f\n' "cpu, on / off" "$(calc "${cpu_of[on]} / ${cpu_of[off]}")"
}

cold_against_peers() {
  local tar=$work/kernels.tar
  [ -f "$tar" ] || tar -cf "$tar" -C "$work/kernels" old new
  cat "$tar" >/dev/null
  wall_of=() cpu_of=() rss_of=() anon_of=()
  interleave "$runs" \
    "kelp" "rm -f '$work/cold.kelp'" "'$kelp' -j $threads c '$work/cold.kelp' '$work/kernels/old' '$work/kernels/new' --cold" \
    "zstd" "rm -f '$tar.zst'" "zstd --long=27 -19 -T$threads -q -f '$tar' -o '$tar.zst'" \
    "xz" "rm -f '$tar.xz'" "xz -6 -T$threads -k -f '$tar'"
  printf '\n%s\n' "cold tier, both kernels ($(mib "$(stat -c %s "$tar")" | cut -d. -f1) MiB of tar)"
  printf '%-26s %10s %8s %8s %8s\n' "" "MiB" "wall s" "cpu s" "anon MiB"
  local name file
  for name in kelp zstd xz; do
    case $name in kelp) file=$work/cold.kelp ;; zstd) file=$tar.zst ;; xz) file=$tar.xz ;; esac
    printf '%-26s %10.1f %8.2f %8.2f %8d\n' "$name" "$(mib "$(stat -c %s "$file")")" "${wall_of[$name]}" \
      "${cpu_of[$name]}" "${anon_of[$name]}"
  done
  printf '  %-40s %.3f\n' "size, kelp --cold / zstd --long=27 -19" \
    "$(calc "$(stat -c %s "$work/cold.kelp") / $(stat -c %s "$tar.zst")")"
  printf '  %-40s %.3f\n' "size, kelp --cold / xz -6" "$(calc "$(stat -c %s "$work/cold.kelp") / $(stat -c %s "$tar.xz")")"
}

make_code_tree
make_kernels
bench/delta.sh --inputs-only
images=$PWD/bench/work/delta

compare_switch "code filter: $(du -sm "$work/code" | cut -f1) MiB of executables and libraries" --no-bcj "'$work/code'"
compare_switch "reference packs: drifting ext4 images" --no-ref-packs "'$images/v1.img'" "'$images/v2.img'"
compare_switch "reference packs: two kernel versions" --no-ref-packs "'$work/kernels/old'" "'$work/kernels/new'"
cold_against_peers

[ "$keep" = 1 ] || rm -f "$work"/*.kelp "$work"/*.zst "$work"/*.xz
