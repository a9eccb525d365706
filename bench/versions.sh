#!/usr/bin/env bash
# A second and a third version of a many-file tree after small edits: back up the
# tree of bench/run.sh (about 25,000 files), touch 4 files, append to 3, add a
# 1 MiB text file, back up again, then the same edits to other files and a third
# backup. Reports what each version added to the archive (or repository) and the
# time of each backup, for kelp (`c`, then `a` twice) and for restic, borg and
# zpaq when they are installed, interleaved, best of --runs, pinned to two cores.
#
#   bench/versions.sh [--runs N] [--cores A,B]
#
# kelp's first `a` after `c` reads every file once (an archive made by `c` records
# no file identities) and hashes the chunks `c` stored; the second `a` is the
# steady state of a backup series. kelp is build/kelp, or $KELP when set.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

usage="usage: bench/versions.sh [--runs N] [--cores A,B]"
runs=3
cores=11,12
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

kelp=${KELP:-$PWD/build/kelp}
require_tools /usr/bin/time taskset python3 "$kelp"
work=$PWD/bench/work
mkdir -p "$work"
make_many
find "$work/many" -type f -print0 | xargs -0 cat >/dev/null
pin="taskset -c $cores"
threads=$(($(tr -cd , <<<"$cores" | wc -c) + 1))

# The edits of version N (2 or 3): four files touched, three appended to, one new
# 1 MiB text file, each set chosen by N from the tree's files in path order.
cat >"$work/versions-edit.sh" <<'EDIT'
#!/usr/bin/env bash
set -euo pipefail
root=$1 version=$2
mapfile -t files < <(find "$root" -type f -size +4k | sort)
step=$(( ${#files[@]} / 16 ))
for i in 0 1 2 3; do touch "${files[$(( (version * 8 + i) * step % ${#files[@]} ))]}"; done
for i in 4 5 6; do
  printf 'appended in version %s, line %s\n' "$version" "$i" >>"${files[$(( (version * 8 + i) * step % ${#files[@]} ))]}"
done
# A document of 1 MiB: words and numbers, as text compresses.
python3 - "$root/added-$version.txt" "$version" <<'PY'
import random, sys
random.seed(int(sys.argv[2]))
words = "archive backup chunk delta file index kelp pack version tree".split()
text = []
size = 0
while size < 1 << 20:
    word = random.choice(words) + (" %d\n" % random.randrange(100000) if random.randrange(8) == 0 else " ")
    text.append(word)
    size += len(word)
open(sys.argv[1], "w").write("".join(text)[: 1 << 20])
PY
EDIT
chmod +x "$work/versions-edit.sh"
edit="$work/versions-edit.sh"

# Size of an archive file or a repository folder, in bytes.
size_of() { du -sb --apparent-size "$1" | cut -f1; }

tools=()
specs=()
declare -A store_of
fresh() { echo "rm -rf '$work/v-$1' && mkdir -p '$work/v-$1' && cp -a '$work/many' '$work/v-$1/tree' && sync"; }
# A step's setup records the size before it and applies the version's edits.
before() { echo "du -sb --apparent-size '$2' | cut -f1 >'$work/v-$1.size$3' && '$edit' '$work/v-$1/tree' $3 && sync"; }
# add_backups TOOL STORE INIT FIRST SECOND THIRD: the three backups of TOOL (run
# in $work/v-TOOL, on its copy of the tree, "tree"), its archive or repository
# STORE there, and the command INIT that makes an empty one first (or "").
add_backups() {
  local tool=$1 store=$work/v-$1/$2 init=$3
  local setup="$(fresh "$tool")"
  [ -n "$init" ] && setup+=" && cd '$work/v-$tool' && $init"
  tools+=("$tool")
  store_of[$tool]=$store
  local in="env -C '$work/v-$tool' $pin"
  specs+=("$tool 1" "$setup" "$in $4")
  specs+=("$tool 2" "$(before "$tool" "$store" 2)" "$in $5")
  specs+=("$tool 3" "$(before "$tool" "$store" 3)" "$in $6")
}

add_backups kelp t.kelp "" "'$kelp' -j $threads c t.kelp tree" "'$kelp' -j $threads a t.kelp tree" \
  "'$kelp' -j $threads a t.kelp tree"
if command -v restic >/dev/null; then
  export RESTIC_PASSWORD=bench
  add_backups restic repo "restic init -q -r repo" "restic -q -r repo backup tree" "restic -q -r repo backup tree" \
    "restic -q -r repo backup tree"
fi
if command -v borg >/dev/null; then
  export BORG_PASSPHRASE="" BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
  add_backups borg repo "borg init -e none repo" "borg create repo::v1 tree" "borg create repo::v2 tree" \
    "borg create repo::v3 tree"
fi
if command -v zpaq >/dev/null; then
  add_backups zpaq t.zpaq "" "zpaq add t.zpaq tree -t$threads" "zpaq add t.zpaq tree -t$threads" \
    "zpaq add t.zpaq tree -t$threads"
fi

# The sizes of a tool's last round: first version, then each increment.
declare -A first_of inc2_of inc3_of
record_sizes() {
  local tool=$1 store=${store_of[$1]}
  first_of[$tool]=$(cat "$work/v-$tool.size2")
  inc2_of[$tool]=$(($(cat "$work/v-$tool.size3") - first_of[$tool]))
  inc3_of[$tool]=$(($(size_of "$store") - $(cat "$work/v-$tool.size3")))
}

interleave "$runs" "${specs[@]}"
for tool in "${tools[@]}"; do record_sizes "$tool"; done
"$kelp" t "${store_of[kelp]}" >/dev/null

printf '\nmany: %s files; edits per version: 4 touched, 3 appended to, 1 MiB added; cores %s\n' \
  "$(find "$work/many" -type f | wc -l)" "$cores"
printf '%-8s %12s %12s %12s   %-28s %-28s %-28s\n' tool "first B" "+v2 B" "+v3 B" "wall/cpu s v1" "v2" "v3"
for tool in "${tools[@]}"; do
  l1="$tool 1" l2="$tool 2" l3="$tool 3"
  printf '%-8s %12s %12s %12s   %7.2f %7.2f %-12s %7.2f %7.2f %-12s %7.2f %7.2f\n' "$tool" "${first_of[$tool]}" \
    "${inc2_of[$tool]}" "${inc3_of[$tool]}" "${wall_of[$l1]}" "${cpu_of[$l1]}" "" "${wall_of[$l2]}" \
    "${cpu_of[$l2]}" "" "${wall_of[$l3]}" "${cpu_of[$l3]}"
done
printf '\nkelp a (v3) wall / kelp c wall  %.3f   (target <= 0.5)\n' "$(calc "${wall_of[kelp 3]} / ${wall_of[kelp 1]}")"
printf 'kelp a (v2) wall / kelp c wall  %.3f   (the first a after c reads every file)\n' \
  "$(calc "${wall_of[kelp 2]} / ${wall_of[kelp 1]}")"
if [ -n "${store_of[restic]:-}" ]; then
  printf "kelp increment / restic's       v2 %.3f  v3 %.3f   (target <= 0.5)\n" \
    "$(calc "${inc2_of[kelp]} / ${inc2_of[restic]}")" "$(calc "${inc3_of[kelp]} / ${inc3_of[restic]}")"
fi
for tool in "${tools[@]}"; do rm -rf "$work/v-$tool" "$work/v-$tool".size*; done
