#!/usr/bin/env bash
# Measures the format transforms (--recompress) on a corpus of compressed formats
# built from what Debian ships on this machine, under bench/work/formats/corpus:
#   jar/      the jar files of /usr/share/java;
#   whl/      the Python wheels of /usr/share/python-wheels;
#   gz/       gzip'd changelogs of /usr/share/doc and man pages of /usr/share/man
#             (the first --gz-mib MiB of each, in path order);
#   targz/    tar czf of a few system folders (perl, python3.11, i18n), and the
#             perl folder's files loose beside its .tar.gz;
#   png/      the PNG files of /usr/share/icons and /usr/share/pixmaps;
#   jpg/      the JPEG photos of /usr/share/backgrounds (lomiri-wallpapers-20.04) and
#             those of the wallpaper packages PHOTO_PACKAGES, downloaded with
#             apt-get and unpacked here without installing them (40 photos,
#             74 MiB);
#   release/  a release zip (zip -r of pip's folder) next to its unpacked tree.
#
#   bench/formats.sh [--gz-mib N] [--threads N] [--runs N] [--cores LIST] [--jpeg-set DIR]
#                    [--jpeg-only] [--keep]
#
# --cores runs every command under taskset -c LIST (say 0,1 with --threads 2), so
# that a shared machine's other work does not take the measured cores' place.
#
# Tables:
#   - archive size and create time of kelp c with --recompress none (off), its
#     default (zip, auto) and all, against zstd -6 and zstd --long=27 -19 of a tar
#     of the same files; kelp x and t of the three archives, with zstd -d | tar x
#     for scale; every restored corpus is compared with the original;
#   - the alignment cases, tree alone against tree plus its .tar.gz or release zip
#     (one run each, sizes only);
#   - the JPEG photos alone: kelp c and x -j 1 with and without jpeg (saving,
#     and the transform's MB/s per core from the CPU time difference), and
#     build/bench/jpeg_bench, the codec in-process (encode and decode MB/s per
#     CPU second);
#   - a JPEG set at --threads (2) threads: kelp c --recompress jpeg and x, beside
#     the same commands of $KELP_BASE (say, main's build) when set: the kernel's
#     share of the CPU time, the cores kept busy (over the whole run and over its
#     last quarter, where the last images are restored), x's MB/s of JPEG, and
#     c's speed-up over the base; --jpeg-set DIR names the set (the corpus's
#     photos by default), --jpeg-only measures only this table;
#   - the targets of the transforms, with the measured values.
# Commands of one table run interleaved, best of --runs (default 3), as wall and
# CPU (user + sys) time and peak memory (resident, and anonymous as sampled from
# /proc). Uses bash, /usr/bin/time, tar, gzip, zip and zstd; kelp is build/kelp, or
# $KELP when set; jpeg_bench is build/bench/jpeg_bench (cmake --build build
# --target jpeg_bench), or $JPEG_BENCH when set.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

# Labels of the results tables are this wide.
ROW_LABEL_WIDTH=28

gz_mib=24
threads=2
runs=3
keep=0
cores=""
jpeg_set=""
jpeg_only=0
usage="usage: bench/formats.sh [--gz-mib N] [--threads N] [--runs N] [--cores LIST] [--jpeg-set DIR] [--jpeg-only] [--keep]"
while [ $# -gt 0 ]; do
  case "$1" in
    --gz-mib) gz_mib=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --jpeg-set) jpeg_set=$2; shift 2 ;;
    --jpeg-only) jpeg_only=1; shift ;;
    --keep) keep=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

kelp=${KELP:-$PWD/build/kelp}
jpeg_bench=${JPEG_BENCH:-$PWD/build/bench/jpeg_bench}
base=${KELP_BASE:-}
require_tools /usr/bin/time zstd tar gzip zip apt-get dpkg-deb "$kelp" "$jpeg_bench" ${base:+"$base"}
pin=${cores:+taskset -c $cores}
[ -z "$cores" ] || require_tools taskset

work=$PWD/bench/work/formats
corpus=$work/corpus
mkdir -p "$work"

# ---- Inputs -------------------------------------------------------------------------

# Copies the files listed in $1 (paths below /usr/share/FOLDER/) into folder $2,
# keeping their paths below FOLDER.
copy_listed() {
  mkdir -p "$2"
  tar -cf - --files-from="$1" 2>/dev/null | tar -xf - -C "$2" --strip-components=3 || true
}

# The regular files named $2 below folder $1, in path order, up to $3 MiB.
first_files() {
  find "$1" -type f -name "$2" -readable -printf '%s %p\n' 2>/dev/null | sort -k2 |
    awk -v limit=$(($3 * 1048576)) '{ total += $1; if (total <= limit) print substr($0, index($0, " ") + 1) }'
}

# Debian packages of photos, beyond the one scripts/setup.sh installs for the tests.
PHOTO_PACKAGES=(lomiri-wallpapers-16.04 mate-backgrounds ukui-wallpapers)

# The photos of PHOTO_PACKAGES, unpacked under $1 (their paths below usr/share).
unpack_photo_packages() {
  mkdir -p "$1/debs"
  (cd "$1/debs" && apt-get download -q "${PHOTO_PACKAGES[@]}" >/dev/null) ||
    { echo "cannot download ${PHOTO_PACKAGES[*]}; apt-get update first" >&2; exit 1; }
  local deb
  for deb in "$1"/debs/*.deb; do dpkg-deb -x "$deb" "$1/root"; done
}

make_corpus() {
  [ -f "$corpus.done" ] && [ "$(cat "$corpus.done")" = "$gz_mib photos" ] && return
  rm -rf "$corpus"
  echo "building the formats corpus in $corpus" >&2
  first_files /usr/share/java '*.jar' 1024 >"$work/jar.files"
  copy_listed "$work/jar.files" "$corpus/jar"
  first_files /usr/share/python-wheels '*.whl' 1024 >"$work/whl.files"
  copy_listed "$work/whl.files" "$corpus/whl"
  first_files /usr/share/doc '*.gz' "$gz_mib" >"$work/gz.files"
  first_files /usr/share/man '*.gz' $((gz_mib / 3)) >>"$work/gz.files"
  copy_listed "$work/gz.files" "$corpus/gz"
  { first_files /usr/share/icons '*.png' 1024; first_files /usr/share/pixmaps '*.png' 1024; } >"$work/png.files"
  copy_listed "$work/png.files" "$corpus/png"
  first_files /usr/share/backgrounds '*.jpg' 1024 >"$work/jpg.files"
  [ -s "$work/jpg.files" ] || { echo "no photos in /usr/share/backgrounds (scripts/setup.sh installs them)" >&2; exit 1; }
  copy_listed "$work/jpg.files" "$corpus/jpg"
  rm -rf "$work/photos"
  unpack_photo_packages "$work/photos"
  (cd "$work/photos/root/usr/share" && find . -type f -name '*.jpg' -exec cp --parents {} "$corpus/jpg" \;)
  rm -rf "$work/photos"
  mkdir -p "$corpus/targz" "$corpus/release"
  local folder
  for folder in /usr/share/perl /usr/lib/python3.11 /usr/share/i18n; do
    tar czf "$corpus/targz/$(basename "$folder").tar.gz" -C "$(dirname "$folder")" "$(basename "$folder")" 2>/dev/null
  done
  tar -xzf "$corpus/targz/perl.tar.gz" -C "$corpus/targz"
  cp -r /usr/lib/python3/dist-packages/pip "$corpus/release/pip"
  (cd "$corpus/release" && zip -q -r pip.zip pip)
  echo "$gz_mib photos" >"$corpus.done"
}

# A tar of the corpus for the peers, made once.
make_tar() {
  [ -f "$work/corpus.tar" ] && [ "$work/corpus.tar" -nt "$corpus.done" ] && return
  tar -cf "$work/corpus.tar" -C "$work" corpus
}

# ---- Measuring ----------------------------------------------------------------------

size_of() { stat -c %s "$1"; }

header() {
  printf "%-${ROW_LABEL_WIDTH}s %9s %8s %8s %8s %8s\n" "" "MiB" "wall s" "cpu s" "RSS MiB" "anon MiB"
}

# The --recompress value of each setting.
declare -A recompress=([off]=none [default]="" [all]=all)
settings=(off default all)
option_of() { [ -n "${recompress[$1]}" ] && echo "--recompress ${recompress[$1]}" || true; }

bench_corpus() {
  local tar=$work/corpus.tar setting specs=()
  cat "$tar" >/dev/null
  find "$corpus" -type f -print0 | xargs -0 cat >/dev/null
  wall_of=() cpu_of=() rss_of=() anon_of=()
  specs+=("zstd -6" "rm -f '$tar.6.zst'" "zstd -6 -T$threads -q -f '$tar' -o '$tar.6.zst'")
  specs+=("zstd --long=27 -19" "rm -f '$tar.19.zst'" "zstd --long=27 -19 -T$threads -q -f '$tar' -o '$tar.19.zst'")
  for setting in "${settings[@]}"; do
    specs+=("kelp c $setting" "rm -f '$work/$setting.kelp'"
      "'$kelp' -j $threads c '$work/$setting.kelp' '$corpus' $(option_of "$setting") 2>'$work/$setting.summary'")
  done
  interleave "$runs" "${specs[@]}"

  specs=("zstd -d | tar x" "rm -rf '$work/out-zstd' && mkdir -p '$work/out-zstd'"
    "bash -c \"zstd -d -q -c '$tar.19.zst' | tar -xf - -C '$work/out-zstd'\"")
  for setting in "${settings[@]}"; do
    specs+=("kelp x $setting" "rm -rf '$work/out-$setting'" "'$kelp' -j $threads x '$work/$setting.kelp' -o '$work/out-$setting'")
    specs+=("kelp t $setting" "true" "'$kelp' -j $threads t '$work/$setting.kelp'")
  done
  interleave "$runs" "${specs[@]}"

  local -A size=([zstd -6]=$(size_of "$tar.6.zst") [zstd --long=27 -19]=$(size_of "$tar.19.zst"))
  for setting in "${settings[@]}"; do size[kelp c $setting]=$(size_of "$work/$setting.kelp"); done
  printf '\nformats corpus: %s files, %.0f MiB of tar\n' "$(find "$corpus" -type f | wc -l)" "$(mib "$(size_of "$tar")")"
  local kind label
  for kind in jar whl gz targz png jpg release; do
    printf '  %-8s %6d files %8.1f MiB\n' "$kind" "$(find "$corpus/$kind" -type f | wc -l)" \
      "$(mib "$(du -sb "$corpus/$kind" | cut -f1)")"
  done
  header
  for label in "zstd -6" "zstd --long=27 -19" "kelp c off" "kelp c default" "kelp c all"; do
    row "$label" "${size[$label]}"
  done
  for label in "zstd -d | tar x" "kelp x off" "kelp x default" "kelp x all" "kelp t off" "kelp t default" \
    "kelp t all"; do
    row "$label" ""
  done
  for setting in "${settings[@]}"; do
    printf '  %-44s %.3f\n' "size, kelp c $setting / zstd --long=27 -19" \
      "$(calc "${size[kelp c $setting]} / ${size[zstd --long=27 -19]}")"
  done
  printf '  %-44s %.3f\n' "size, kelp c all / kelp c off" "$(calc "${size[kelp c all]} / ${size[kelp c off]}")"
  printf '  %-44s wall %.2f x, cpu %.2f x\n' "c all / c off" \
    "$(calc "${wall_of[kelp c all]} / ${wall_of[kelp c off]}")" "$(calc "${cpu_of[kelp c all]} / ${cpu_of[kelp c off]}")"
  printf '  %-44s wall %.2f x, cpu %.2f x\n' "c default / c off" \
    "$(calc "${wall_of[kelp c default]} / ${wall_of[kelp c off]}")" \
    "$(calc "${cpu_of[kelp c default]} / ${cpu_of[kelp c off]}")"
  for setting in default all; do
    printf '  %-10s %s\n' "$setting:" "$(grep '^recompress:' "$work/$setting.summary" || echo "no recompress line")"
  done

  for setting in "${settings[@]}"; do
    diff -r --no-dereference "$work/out-$setting/corpus" "$corpus" >/dev/null ||
      { echo "  RESTORED CORPUS OF kelp c $setting DIFFERS" >&2; exit 1; }
  done
  echo "  restored corpora are identical"

  # Kept for the targets.
  all_ratio=$(calc "${size[kelp c all]} / ${size[zstd --long=27 -19]}")
  wall_ratio=$(calc "${wall_of[kelp c all]} / ${wall_of[kelp c off]}")
  x_anon=${anon_of[kelp x all]} x_rss=${rss_of[kelp x all]} t_anon=${anon_of[kelp t all]}
  rm -rf "$work/out-zstd" "$work"/out-off "$work"/out-default "$work"/out-all
}

# Tree alone against tree plus its packed form, one run each: what the packed copy
# adds under each setting.
bench_alignment() {
  local name tree packed setting base
  printf '\nalignment: what a packed copy adds to its loose tree (KiB, one run each)\n'
  printf '%-26s %10s %10s %10s %10s\n' "" "tree alone" "+ off" "+ default" "+ all"
  for name in perl pip; do
    case $name in
      perl) tree=$corpus/targz/perl packed=$corpus/targz/perl.tar.gz ;;
      pip) tree=$corpus/release/pip packed=$corpus/release/pip.zip ;;
    esac
    rm -f "$work/align.kelp"
    "$kelp" -j "$threads" c "$work/align.kelp" "$tree" >/dev/null 2>&1
    base=$(size_of "$work/align.kelp")
    printf '%-26s %10d' "$(basename "$packed") ($(($(size_of "$packed") / 1024)) KiB)" $((base / 1024))
    for setting in "${settings[@]}"; do
      rm -f "$work/align.kelp"
      # shellcheck disable=SC2046
      "$kelp" -j "$threads" c "$work/align.kelp" "$tree" "$packed" $(option_of "$setting") >/dev/null 2>&1
      printf ' %10d' $((($(size_of "$work/align.kelp") - base) / 1024))
    done
    printf '\n'
  done
  rm -f "$work/align.kelp"
}

# The photos alone, one thread: the JPEG transform's saving and its cost per core.
bench_jpeg() {
  local photos=$corpus/jpg bytes specs=() setting
  bytes=$(du -sb "$photos" | cut -f1)
  wall_of=() cpu_of=() rss_of=() anon_of=()
  for setting in none jpeg; do
    specs+=("kelp c -j 1 $setting" "rm -f '$work/jpg-$setting.kelp'"
      "'$kelp' -j 1 c '$work/jpg-$setting.kelp' '$photos' --recompress $setting")
  done
  interleave "$runs" "${specs[@]}"
  specs=()
  for setting in none jpeg; do
    specs+=("kelp x -j 1 $setting" "rm -rf '$work/out-jpg'" "'$kelp' -j 1 x '$work/jpg-$setting.kelp' -o '$work/out-jpg'")
  done
  interleave "$runs" "${specs[@]}"
  diff -r "$work/out-jpg/jpg" "$photos" >/dev/null ||
    { echo "  RESTORED PHOTOS DIFFER" >&2; exit 1; }
  rm -rf "$work/out-jpg"

  printf '\nJPEG photos: %s files, %.1f MiB, one thread\n' "$(find "$photos" -type f | wc -l)" "$(mib "$bytes")"
  header
  local label
  for label in "kelp c -j 1 none" "kelp c -j 1 jpeg"; do
    row "$label" "$(size_of "$work/jpg-${label##* }.kelp")"
  done
  row "kelp x -j 1 none" ""
  row "kelp x -j 1 jpeg" ""
  jpeg_saving=$(calc "1 - $(size_of "$work/jpg-jpeg.kelp") / $(size_of "$work/jpg-none.kelp")")
  printf '  %-44s %.1f %%\n' "saving, archive jpeg / none" "$(calc "100 * $jpeg_saving")"
  printf '  %-44s %.2f MB/s per core\n' "c: transform (encode + round trip)" \
    "$(calc "$bytes / 1e6 / (${cpu_of[kelp c -j 1 jpeg]} - ${cpu_of[kelp c -j 1 none]})")"
  printf '  %-44s %.2f MB/s per core\n' "x: restore (decode)" \
    "$(calc "$bytes / 1e6 / (${cpu_of[kelp x -j 1 jpeg]} - ${cpu_of[kelp x -j 1 none]})")"
  printf '  jpeg_bench (in-process, MB/s per CPU second):\n'
  local codec
  codec=$(find "$photos" -type f -name '*.jpg' -print0 | sort -z | xargs -0 "$jpeg_bench")
  printf '%s\n' "$codec" | sed 's/^/    /'
  # What the transform saves on the photos themselves; the archives above also
  # show what zstd already takes from the plain JPEGs.
  jpeg_codec_saving=$(printf '%s\n' "$codec" | awk '$1 == "total" { print ($2 - $4) / $2 }')
  rm -f "$work"/jpg-*.kelp
}

# ---- The JPEG set at --threads threads ----------------------------------------------

# Runs a command (a program, not a shell) once and sets tail_cores to the cores
# that it and its processes (the JPEG workers) kept busy over the last quarter of
# its run, from their CPU times sampled every 100 ms through /proc with shell
# builtins.
busy_at_end() {
  "$@" >/dev/null 2>"$work/stderr.log" &
  local pid=$! p ticks fields
  local -a at=() cpu=() tree
  while kill -0 "$pid" 2>/dev/null; do
    tree=()
    add_process_tree "$pid"
    # The command's own times count its reaped workers too.
    read -r -a fields 2>/dev/null <"/proc/$pid/stat" || break
    ticks=$((fields[13] + fields[14] + fields[15] + fields[16]))
    for p in "${tree[@]:1}"; do
      read -r -a fields 2>/dev/null <"/proc/$p/stat" || continue
      ticks=$((ticks + fields[13] + fields[14]))
    done
    at+=("$EPOCHREALTIME") cpu+=("$ticks")
    read -r -t 0.1 -u "$never_ready" || true
  done
  wait "$pid" || { echo "failed: $*" >&2; cat "$work/stderr.log" >&2; exit 1; }
  local last=$((${#at[@]} - 1)) from
  from=$((last * 3 / 4))
  tail_cores=$(calc "(${cpu[last]} - ${cpu[from]}) / $(getconf CLK_TCK) / (${at[last]} - ${at[from]} + 1e-9)")
}

bench_jpeg_set() {
  local photos=${jpeg_set:-$corpus/jpg} bytes who specs=() label
  bytes=$(find "$photos" -type f -name '*.jpg' -printf '%s\n' | awk '{ s += $1 } END { print s }')
  local -A program=([kelp]=$kelp)
  [ -n "$base" ] && program[base]=$base
  wall_of=() cpu_of=() sys_of=() rss_of=() anon_of=()
  for who in "${!program[@]}"; do
    specs+=("$who c" "rm -f '$work/set-$who.kelp'"
      "$pin '${program[$who]}' -j $threads c '$work/set-$who.kelp' '$photos' --recompress jpeg")
  done
  interleave "$runs" "${specs[@]}"
  specs=()
  for who in "${!program[@]}"; do
    specs+=("$who x" "rm -rf '$work/out-set'" "$pin '${program[$who]}' -j $threads x '$work/set-$who.kelp' -o '$work/out-set'")
  done
  interleave "$runs" "${specs[@]}"
  diff -r "$work/out-set/$(basename "$photos")" "$photos" >/dev/null || { echo "  RESTORED JPEG SET DIFFERS" >&2; exit 1; }
  rm -rf "$work/out-set"
  busy_at_end $pin "$kelp" -j "$threads" x "$work/set-kelp.kelp" -o "$work/out-set"
  rm -rf "$work/out-set"

  printf '\nJPEG set %s: %s files, %.1f MiB, -j %s%s%s\n' "$photos" "$(find "$photos" -type f -name '*.jpg' | wc -l)" \
    "$(mib "$bytes")" "$threads" "${cores:+, cores $cores}" "${base:+, base $base}"
  printf "%-${ROW_LABEL_WIDTH}s %8s %8s %8s %8s %8s\n" "" "wall s" "cpu s" "sys s" "sys %" "cores"
  for label in "kelp c" "kelp x" ${base:+"base c" "base x"}; do
    printf "%-${ROW_LABEL_WIDTH}s %8.2f %8.2f %8.2f %8.1f %8.2f\n" "$label" "${wall_of[$label]}" "${cpu_of[$label]}" \
      "${sys_of[$label]}" "$(calc "100 * ${sys_of[$label]} / ${cpu_of[$label]}")" \
      "$(calc "${cpu_of[$label]} / ${wall_of[$label]}")"
  done
  jpeg_c_sys=$(calc "${sys_of[kelp c]} / ${cpu_of[kelp c]}")
  jpeg_x_sys=$(calc "${sys_of[kelp x]} / ${cpu_of[kelp x]}")
  jpeg_x_rate=$(calc "$bytes / 1e6 / ${wall_of[kelp x]}")
  jpeg_x_cores=$(calc "${cpu_of[kelp x]} / ${wall_of[kelp x]}")
  jpeg_x_tail=$tail_cores
  jpeg_c_speedup=""
  [ -n "$base" ] && jpeg_c_speedup=$(calc "${wall_of[base c]} / ${wall_of[kelp c]}")
  printf '  %-44s %.1f MB/s, cores busy %.2f (last quarter of a run %.2f)\n' "x: JPEG restored" "$jpeg_x_rate" \
    "$jpeg_x_cores" "$jpeg_x_tail"
  [ -z "$base" ] || printf '  %-44s wall %.2f x, cpu %.2f x\n' "c: base / kelp" "$jpeg_c_speedup" \
    "$(calc "${cpu_of[base c]} / ${cpu_of[kelp c]}")"
  rm -f "$work"/set-*.kelp
}

verdict() { awk "BEGIN { exit !($1) }" && echo met || echo MISSED; }

jpeg_set_targets() {
  printf '  %-52s c %.1f %%, x %.1f %% (target < 8 %%): %s\n' "kernel's share of CPU, JPEG set" \
    "$(calc "100 * $jpeg_c_sys")" "$(calc "100 * $jpeg_x_sys")" "$(verdict "$jpeg_c_sys < 0.08 && $jpeg_x_sys < 0.08")"
  printf '  %-52s %.1f MB/s (target >= 15): %s\n' "x of the JPEG set, -j $threads" "$jpeg_x_rate" \
    "$(verdict "$jpeg_x_rate >= 15")"
  printf '  %-52s %.2f, last quarter %.2f (target > 1.85 on 2 cores): %s\n' "x cores busy" "$jpeg_x_cores" \
    "$jpeg_x_tail" "$(verdict "$jpeg_x_cores > 1.85 && $jpeg_x_tail > 1.85")"
  [ -z "$jpeg_c_speedup" ] || printf '  %-52s %.2f x (target >= 1.25): %s\n' "c wall of the JPEG set, base / kelp" \
    "$jpeg_c_speedup" "$(verdict "$jpeg_c_speedup >= 1.25")"
}

if [ "$jpeg_only" = 1 ]; then
  [ -n "$jpeg_set" ] || { make_corpus; }
  echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"
  bench_jpeg_set
  printf '\ntargets (load average %s at the end)\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  jpeg_set_targets
  exit 0
fi

make_corpus
make_tar
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start (shared: wall times" \
  "stretch with the load; CPU times hold better)"
bench_corpus
bench_alignment
bench_jpeg
bench_jpeg_set

printf '\ntargets (load average %s at the end)\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-52s %.3f (target <= 0.85): %s\n' "archive, kelp c all / zstd --long=27 -19" "$all_ratio" \
  "$(verdict "$all_ratio <= 0.85")"
printf '  %-52s %.1f %% (target >= 20 %%): %s; archive jpeg / none %.1f %%\n' \
  "JPEG saving on the photos, jxl / jpg bytes" "$(calc "100 * $jpeg_codec_saving")" \
  "$(verdict "$jpeg_codec_saving >= 0.20")" "$(calc "100 * $jpeg_saving")"
printf '  %-52s %.2f x (target <= 3): %s\n' "create wall, kelp c all / kelp c off" "$wall_ratio" \
  "$(verdict "$wall_ratio <= 3")"
# x decodes at most --cache-packs (64) x 8 MiB of packs a batch, and the transform
# restore keeps up to 8 packs per worker and one JPEG stream or deflate record.
printf '  %-52s %d MiB anon, %d MiB RSS (bound: 512 MiB batch + 8 packs per worker + one stream)\n' \
  "kelp x all, peak" "$x_anon" "$x_rss"
printf '  %-52s %d MiB anon (bound: 512 MiB batch + 8 packs per member checked)\n' "kelp t all, peak" "$t_anon"
jpeg_set_targets

[ "$keep" = 1 ] || rm -f "$work"/*.kelp "$work"/*.zst "$work"/*.summary
