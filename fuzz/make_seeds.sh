#!/usr/bin/env bash
# Makes the seed corpora of kelp's fuzz targets: small archives that KELP writes
# from tiny fixture trees (archive_list and archive_extract), and delta frames made
# with the zstd command (delta_decode); and gathers the zip, gzip and PNG files
# whose container streams seed deflate_container (fuzz/deflate_container_seeds
# makes those). Called by scripts/fuzz.sh; on its own:
#
#   fuzz/make_seeds.sh KELP OUT
#
# leaves OUT/archives/*.kelp, OUT/deltas/* and OUT/container-files/* and nothing
# else (OUT is replaced). Every byte is the same from run to run, except for the
# times inside the archives, the zip file and the tar.gz file.
set -euo pipefail

kelp=$(realpath "$1")
out=$2

# N pseudo-random bytes from SEED on standard output.
random_bytes() {
  local n=$1 x=$2 i byte escaped=""
  for ((i = 0; i < n; i++)); do
    x=$(((x * 1103515245 + 12345) & 0x7fffffff))
    printf -v byte '\\x%02x' $(((x >> 16) & 255))
    escaped+=$byte
    if ((${#escaped} >= 4096)); then
      printf '%b' "$escaped"
      escaped=""
    fi
  done
  printf '%b' "$escaped"
}

# Lines of text, numbered from FIRST to LAST.
text_lines() {
  local i
  for ((i = $1; i <= $2; i++)); do
    printf 'line %d: a deduplicating archiver keeps each distinct chunk once (%d)\n' "$i" $((i * i % 977))
  done
}

# The first N bytes of TEXT (ASCII) on standard output. A pipe into head would do,
# but a writer still running when head has had enough dies of SIGPIPE, which
# pipefail turns into a failure of the whole script.
first_bytes() {
  printf '%s' "${2:0:$1}"
}

# Copies SOURCE to TARGET with a few bytes overwritten: a near-duplicate whose
# changed chunks become deltas.
edited_copy() {
  local source=$1 target=$2 offset
  cp "$source" "$target"
  for offset in 700 5000 9100; do
    printf 'EDIT' | dd of="$target" bs=1 seek="$offset" conv=notrunc status=none
  done
}

# The fixture tree: text, random and empty files, a folder, links, a file with a
# long zero run, a near-duplicate of the random file, a hard link and a FIFO.
make_tree() {
  local tree=$1
  mkdir -p "$tree/docs" "$tree/data" "$tree/empty-folder"
  text_lines 1 40 >"$tree/docs/readme.txt"
  : >"$tree/docs/empty"
  ln -s readme.txt "$tree/docs/link"
  ln -s ../missing "$tree/docs/dangling"
  random_bytes 12288 7 >"$tree/data/random.bin"
  edited_copy "$tree/data/random.bin" "$tree/data/random-edited.bin"
  { text_lines 41 60; head -c 98304 /dev/zero; text_lines 61 80; } >"$tree/data/sparse.bin"
  chmod 0600 "$tree/data/sparse.bin"
  # What the metadata extension keeps besides owners and times: a second name of a
  # file, a FIFO and an extended attribute (where the file system takes one).
  ln "$tree/docs/readme.txt" "$tree/docs/readme-again.txt"
  mkfifo "$tree/docs/fifo"
  setfattr -n user.seed -v kelp "$tree/docs/readme.txt" 2>/dev/null || true
}

# A disk image of 4 KiB blocks: zero blocks, repeated blocks and random ones.
make_image() {
  local image=$1
  {
    random_bytes 4096 11
    head -c 16384 /dev/zero
    random_bytes 4096 11
    first_bytes 4096 "$(text_lines 1 60)"
    random_bytes 2000 13
  } >"$image"
}

# Archives of the fixtures with the chunkings and options that shape the index:
# CDC and fixed blocks, deltas (plain and --delta-max) or none, small packs, and a
# pack of random bytes that is stored as it is.
make_archives() {
  local fixtures=$1 target=$2 log=$1/kelp.log
  mkdir -p "$target"
  if ! (
    set -e
    cd "$fixtures"
    "$kelp" c "$target/cdc" --chunking cdc --cdc-avg-kib 2 --pack-mib 1 tree
    "$kelp" c "$target/fixed" --chunking fixed --pack-mib 1 tree
    "$kelp" c "$target/delta-max" --delta-max --cdc-avg-kib 2 --pack-mib 1 tree
    "$kelp" c "$target/no-delta" --no-delta --level 1 --pack-mib 1 tree/data
    "$kelp" c "$target/image" --pack-mib 1 disk.img
    "$kelp" c "$target/text" tree/docs/readme.txt
    "$kelp" c "$target/random" tree/data/random.bin
    "$kelp" c "$target/no-packs" tree/docs/empty tree/docs/link tree/empty-folder
  ) >"$log" 2>&1; then
    cat "$log" >&2
    echo "make_seeds.sh: kelp could not make the seed archives" >&2
    exit 1
  fi
}

# A u32 in little-endian byte order.
le32() {
  printf '%b' "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"
}

# A delta_decode input: PLAIN_LEN, the dictionary file and the frame file.
delta_input() {
  local plain_len=$1 dictionary=$2 frame=$3
  le32 "$plain_len"
  le32 "$(stat -c %s "$dictionary")"
  cat "$dictionary" "$frame"
}

# Frames against raw and trained dictionaries, without a dictionary, without a
# recorded content size, and one whose recorded plain length is one byte short.
make_deltas() {
  local scratch=$1 target=$2 i
  mkdir -p "$target" "$scratch/samples"
  cd "$scratch"
  random_bytes 6000 21 >base
  edited_copy base plain
  zstd -q -D base -c plain >frame
  delta_input 6000 base frame >"$target/random"
  delta_input 5999 base frame >"$target/short"
  text_lines 1 50 >text-base
  text_lines 3 52 >text-plain
  zstd -q -19 -D text-base -c text-plain >text-frame
  delta_input "$(stat -c %s text-plain)" text-base text-frame >"$target/text"
  zstd -q --no-content-size -D text-base <text-plain >streamed
  delta_input "$(stat -c %s text-plain)" text-base streamed >"$target/no-content-size"
  : >nothing
  zstd -q -c text-plain >plain-frame
  delta_input "$(stat -c %s text-plain)" nothing plain-frame >"$target/no-dictionary"
  for ((i = 1; i <= 40; i++)); do text_lines "$i" $((i + 2)) >"samples/$i"; done
  zstd -q --train samples/* --maxdict=2048 -o trained 2>/dev/null
  zstd -q -D trained -c samples/7 >trained-frame
  delta_input "$(stat -c %s samples/7)" trained trained-frame >"$target/trained"
}

# Small files of the three container kinds, made by the tools that make such files
# in the wild: a zip of Info-ZIP, gzip and a tar.gz of text files, and PNG icons
# as Debian ships them (deflate_container_seeds skips those it declines).
make_container_files() {
  local scratch=$1 target=$2
  mkdir -p "$scratch/files" "$target"
  text_lines 1 150 >"$scratch/files/lines.txt"
  text_lines 100 180 >"$scratch/files/more-lines.txt"
  (cd "$scratch" && zip -q -r "$target/text.zip" files)
  gzip -9 -n -c "$scratch/files/lines.txt" >"$target/lines.txt.gz"
  tar -C "$scratch" -czf "$target/files.tar.gz" files
  local -a icons
  mapfile -t icons < <(find /usr/share/icons/Adwaita/96x96/actions -name '*.png' | sort)
  if [ "${#icons[@]}" -gt 0 ]; then cp -t "$target" "${icons[@]:0:40}"; fi
}

main() {
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  rm -rf "$out"
  mkdir -p "$out"
  out=$(realpath "$out")
  make_tree "$scratch/fixtures/tree"
  make_image "$scratch/fixtures/disk.img"
  make_archives "$scratch/fixtures" "$out/archives"
  make_deltas "$scratch/deltas" "$out/deltas"
  make_container_files "$scratch/containers" "$out/container-files"
}

main
