#!/usr/bin/env bash
# Builds the Debian package of kelp from the install tree of build/:
#
#   scripts/package.sh [--test] [--build BUILD] [--out FOLDER]
#
# writes FOLDER/kelp_VERSION_ARCH.deb (FOLDER defaults to BUILD). Everything
# that `cmake --install` installs goes into the package; the man page is
# compressed and the binary stripped as Debian's tools do, and the dependencies
# come from dpkg-shlibdeps. The package has no maintainer scripts: dpkg's
# triggers of shared-mime-info and man-db update the MIME database and the
# manual index when it is installed or removed.
#
# --test then installs the package with dpkg into a throwaway root, runs the
# installed kelp (--version, a create and extract round trip), formats the
# installed manual page, loads the completions, validates the menu entries, and
# removes the package again, checking that nothing of it is left.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

build=$repo/build
out=
test=false
while [ $# -gt 0 ]; do
  case $1 in
    --test) test=true ;;
    --build) build=$(realpath "${2:?--build needs a folder}"); shift ;;
    --out) out=${2:?--out needs a folder}; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--test] [--build BUILD] [--out FOLDER]" >&2; exit 2 ;;
  esac
  shift
done
out=$(realpath "${out:-$build}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- Building ---------------------------------------------------------------------

cmake --build "$build" --target kelp kelp_docs_files -j "$(nproc)" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$out/kelp_${version}_${arch}.deb

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/kelp"
gzip -9n "$root/usr/share/man/man1/kelp.1"

# dpkg-shlibdeps reads the package's name from a source folder's debian/control.
mkdir -p "$work/source/debian"
printf 'Source: kelp\n\nPackage: kelp\nArchitecture: any\n' >"$work/source/debian/control"
depends=$(cd "$work/source" && dpkg-shlibdeps -O -e "$root/usr/bin/kelp" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<EOF
Package: kelp
Version: $version
Architecture: $arch
Maintainer: kelp developers <kelp@localhost>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Suggests: bash-completion
Section: utils
Priority: optional
Description: deduplicating archiver for VM images, backups and file trees
 kelp cuts its inputs into chunks (fixed 4 KiB blocks for disk images,
 content-defined chunks for other files), stores each distinct chunk once,
 stores near-duplicate chunks as deltas, and compresses them in zstd packs,
 all in one archive file that it lists, verifies and restores bit for bit.
 .
 The package also holds the manual page, completions for bash, zsh and fish,
 the kelp archive MIME type, and context-menu entries for Dolphin and Nemo
 (Nautilus and Thunar: /usr/share/kelp/install-shell.sh, per user).
EOF
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "package.sh: wrote $deb"

$test || exit 0

# ---- Testing the package ------------------------------------------------------------

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

# dpkg with an administrative folder of its own: a root that knows no other
# package, so the dependencies, present on this machine, are not checked there.
target=$work/target
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates" "$target/var/lib/dpkg/triggers"
touch "$target/var/lib/dpkg/status"
# It warns of every dependency it cannot see; its output is shown when it fails.
in_target() {
  dpkg --root="$target" --log=/dev/null --force-depends --force-script-chrootless "$@" >"$work/dpkg.log" 2>&1 ||
    fail "dpkg $*: $(cat "$work/dpkg.log")"
}
in_target --install "$deb"

kelp=$target/usr/bin/kelp
[ "$("$kelp" --version)" = "kelp $version (archive format RAZEZEZ2)" ] || fail "kelp --version: $("$kelp" --version)"

manual=$(MANWIDTH=80 man -l "$target/usr/share/man/man1/kelp.1.gz" 2>&1)
for section in NAME SYNOPSIS COMMANDS "EXIT STATUS" ENVIRONMENT; do
  grep -q "^$section" <<<"$manual" || fail "the installed manual page has no $section section"
done

mkdir -p "$work/in/folder"
cp "$repo/README.md" "$work/in/"
cp "$kelp" "$work/in/folder/"
"$kelp" c "$work/round" "$work/in" 2>/dev/null
"$kelp" x "$work/round.kelp" -o "$work/out" 2>/dev/null
diff -r "$work/in" "$work/out/in" >/dev/null || fail "the installed kelp did not restore what it stored"

bash -c "source '$target/usr/share/bash-completion/completions/kelp' && complete -p kelp" >/dev/null ||
  fail "the bash completion does not load"
grep -qx '#compdef kelp' "$target/usr/share/zsh/vendor-completions/_kelp" || fail "the zsh completion has no #compdef"
if command -v fish >/dev/null; then
  fish -c "source '$target/usr/share/fish/vendor_completions.d/kelp.fish'" || fail "the fish completion does not load"
fi

# The service-menu format puts MimeType and Actions into a Service entry, which
# desktop-file-validate knows only for applications; anything else is an error.
for menu in "$target"/usr/share/kio/servicemenus/*.desktop; do
  errors=$(desktop-file-validate "$menu" 2>&1 |
    grep -v -e 'is only valid for type "Application"' -e '"all/allfiles" which is an invalid MIME type' || true)
  [ -z "$errors" ] || fail "$errors"
done
grep -q '^Exec="/usr/libexec/kelp/kelp-shell-terminal" add %F$' "$target/usr/share/nemo/actions/kelp-add.nemo_action" ||
  fail "the Nemo actions do not run the installed launcher"
grep -q "^kelp='/usr/bin/kelp'$" "$target/usr/libexec/kelp/kelp-shell-terminal" ||
  fail "the launcher does not run the installed kelp"

in_target --purge kelp
left=$(find "$target" -path "$target/var" -prune -o -mindepth 1 -print)
[ -z "$left" ] || fail "removing the package left: $left"
echo "package.sh: the package installs, works and removes cleanly"
