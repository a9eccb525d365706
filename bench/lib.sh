# Helpers shared by the benchmark scripts (sourced, not run): timing a command with
# its CPU time and peak memory, interleaved best-of runs, and arithmetic without bc,
# which a minimal system lacks. Needs /usr/bin/time; writes its logs to $work.

# Exits the script unless every tool named is on PATH (or is an executable path).
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "missing: $tool (Debian packages: time zstd xz-utils tar e2fsprogs; kelp: scripts/setup.sh)" >&2
      exit 1
    }
  done
}

# Floating-point arithmetic through awk: calc "1 / 3".
calc() { awk "BEGIN { printf \"%.6f\", $* }"; }

# Bytes as MiB.
mib() { calc "$1 / 1048576"; }

# One row of a results table: label, size in bytes (or empty), and the fastest run
# of `label` (wall, CPU, peak RSS and anonymous memory). Labels take
# $ROW_LABEL_WIDTH columns (24 when unset).
row() {
  local label=$1 size=$2
  local size_mib=""
  [ -n "$size" ] && size_mib=$(printf '%.1f' "$(mib "$size")")
  printf "%-${ROW_LABEL_WIDTH:-24}s %9s %8.2f %8.2f %8d %8d\n" "$label" "$size_mib" "${wall_of[$label]}" \
    "${cpu_of[$label]}" "${rss_of[$label]}" "${anon_of[$label]}"
}

# A descriptor that never becomes readable: `read -t` on it sleeps without a fork.
exec {never_ready}<> <(:)

# Adds process $1 and its descendants to the array `tree`, through /proc (no forks).
# A child belongs to the thread that started it (kelp's JPEG workers to a thread
# of their pool's), so every thread's children are read.
add_process_tree() {
  local pid=$1 children child task
  tree+=("$pid")
  for task in /proc/"$pid"/task/*; do
    # The list ends without a newline, so read reports its end even when it read.
    children=()
    read -r -a children 2>/dev/null <"$task/children" || true
    for child in "${children[@]}"; do add_process_tree "$child"; done
  done
}

# Samples the anonymous resident memory of process $1 and its descendants every
# 50 ms while $1 runs; sets `anon` to the peak in KiB. It reads /proc with shell
# builtins only: a sampler that forks tools (pgrep, awk) takes CPU time from the
# measured program and, by reading its command line, the lock of its memory map,
# which slowed kelp's threads by up to half.
sample_anon() {
  local pid=$1 p key value rest
  local -a tree
  anon=0
  while kill -0 "$pid" 2>/dev/null; do
    tree=()
    add_process_tree "$pid"
    for p in "${tree[@]:1}"; do
      # A process that ended since it was listed has no status left; the error
      # redirection comes first so that it covers the failed input redirection.
      while read -r key value rest; do
        if [ "$key" = RssAnon: ] && [ "$value" -gt "$anon" ]; then anon=$value; fi
      done 2>/dev/null <"/proc/$p/status" || true
    done
    read -r -t 0.05 -u "$never_ready" || true
  done
}

# Runs a command once (standard output discarded) and sets wall (s), cpu (user +
# sys, s), sys_cpu (the kernel's part, s), rss_mib (peak resident) and anon_mib (peak anonymous resident memory,
# sampled from /proc: mapped input files count as resident but are not memory the
# program allocated). Exits the script when the command fails.
measure_once() {
  local log=$work/time.log anon
  /usr/bin/time -f '%e %U %S %M' -o "$log" "$@" >/dev/null 2>"$work/stderr.log" &
  local pid=$!
  sample_anon "$pid"
  wait "$pid" || { echo "failed: $*" >&2; cat "$work/stderr.log" >&2; exit 1; }
  local user rss_kib
  read -r wall user sys rss_kib <"$log"
  cpu=$(calc "$user + $sys")
  sys_cpu=$sys
  rss_mib=$((rss_kib / 1024))
  anon_mib=$((anon / 1024))
}

# interleave RUNS LABEL SETUP COMMAND [LABEL SETUP COMMAND]...
# Runs every shell COMMAND RUNS times, a round of all of them after another, so
# that a busy spell of a shared machine hits them alike; the untimed shell SETUP
# runs before each COMMAND (to clear its output). Keeps the fastest run of each
# LABEL in wall_of, cpu_of, sys_of, rss_of and anon_of.
declare -A wall_of cpu_of sys_of rss_of anon_of
interleave() {
  local runs=$1
  shift
  local -a specs=("$@")
  local round i label
  for ((round = 0; round < runs; round++)); do
    for ((i = 0; i < ${#specs[@]}; i += 3)); do
      label=${specs[i]}
      bash -c "${specs[i + 1]}"
      measure_once bash -c "exec ${specs[i + 2]}"
      if [ -z "${wall_of[$label]:-}" ] || awk "BEGIN { exit !($wall < ${wall_of[$label]}) }"; then
        wall_of[$label]=$wall cpu_of[$label]=$cpu sys_of[$label]=$sys_cpu rss_of[$label]=$rss_mib
        anon_of[$label]=$anon_mib
      fi
    done
  done
}

# The first files of a fixed walk of system folders, up to $1 MiB, copied into
# folder $2; a list of files that come after them (up to $3 MiB in all) goes to
# $2.next, for benchmarks that add new files to a later version.
collect_system_files() {
  local limit_mib=$1 into=$2 more_mib=${3:-0}
  find /usr/share /usr/lib /usr/bin /usr/sbin /etc -xdev -type f -readable -size -64M -printf '%s %p\n' \
    2>/dev/null | sort -k2 >"$into.found" || true
  awk -v limit=$((limit_mib * 1048576)) '{ total += $1; if (total <= limit) print substr($0, index($0, " ") + 1) }' \
    "$into.found" >"$into.files"
  awk -v limit=$((limit_mib * 1048576)) -v more=$((more_mib * 1048576)) \
    '{ total += $1; if (total > limit && extra + $1 <= more) { extra += $1; print substr($0, index($0, " ") + 1) } }' \
    "$into.found" >"$into.next"
  mkdir -p "$into"
  tar -cf - --files-from="$into.files" 2>/dev/null | tar -xf - -C "$into" || true
  rm -f "$into.found"
}

# Every fifth readable file below 16 MiB of the system folders, in path order, and
# hard links to every 40th of them.
make_many() {
  local into=$work/many
  [ -d "$into" ] && return
  echo "collecting a many-file tree into $into" >&2
  find /usr/share /usr/lib /usr/include /usr/bin /usr/sbin /etc -xdev -type f -readable -size -16M -print \
    2>/dev/null | sort | awk 'NR % 5 == 0' >"$work/many.files"
  mkdir -p "$into"
  tar -cf - --files-from="$work/many.files" 2>/dev/null | tar -xf - -C "$into" || true
  mkdir -p "$into/links"
  local i=0 f
  while IFS= read -r f; do
    i=$((i + 1))
    if [ $((i % 40)) -eq 0 ]; then ln "$f" "$into/links/$i"; fi
  done < <(find "$into" -path "$into/links" -prune -o -type f -print | sort)
}

# Applies a user's kind of changes to the tree in $1, to every n-th file of its
# sorted list: some files deleted, some overwritten in the middle, appended to, or
# shifted by a line inserted at the start.
drift_tree() {
  local root=$1 i=0 f size
  while IFS= read -r f; do
    i=$((i + 1))
    size=$(stat -c %s "$f")
    if [ $((i % 61)) -eq 7 ]; then
      rm -f "$f"
      continue
    fi
    if [ $((i % 20)) -eq 3 ] && [ "$size" -gt 64 ]; then
      printf 'kelp%04d' "$i" | dd of="$f" bs=1 seek=$((size / 3)) conv=notrunc status=none
    fi
    if [ $((i % 37)) -eq 5 ]; then
      head -c 2048 /usr/share/common-licenses/GPL-3 >>"$f"
    fi
    if [ $((i % 97)) -eq 11 ]; then
      { printf 'inserted %d\n' "$i"; cat "$f"; } >"$f.new" && mv "$f.new" "$f"
    fi
  done < <(find "$root" -type f | sort)
}

# An ext4 image $2 of $3 KiB holding the tree in folder $1. Images of one tree at
# two moments are one file system at two moments: the same UUID, hash seed and
# creation times, as a machine's disk keeps them between two backups (mke2fs
# would otherwise draw new ones, and the UUID seeds every metadata checksum).
make_ext4_image() {
  E2FSPROGS_FAKE_TIME=1700000000 mke2fs -q -t ext4 -b 4096 -U 6b656c70-0000-4000-8000-000000000001 \
    -E hash_seed=6b656c70-0000-4000-8000-000000000002 -d "$1" "$2" "$3k" >/dev/null
}
