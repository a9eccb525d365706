#!/usr/bin/env bash
# scripts/install-shell.sh for one user: its help, what an install puts in place,
# and an uninstall that leaves nothing behind but what the user had.
#
#   install_shell_test.sh SCRIPT KELP
set -euo pipefail
script=$1
kelp=$2

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
unset XDG_DATA_HOME XDG_CONFIG_HOME
data=$home/.local/share

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

help=$("$script" --help) || fail "--help exits with $?"
grep -q -- '--uninstall' <<<"$help" || fail "--help does not name --uninstall"
if "$script" --bogus 2>/dev/null; then fail "an unknown option is accepted"; fi

"$script" --kelp "$kelp" >/dev/null
launcher=$home/.local/bin/kelp-shell-terminal
[ -x "$launcher" ] || fail "no launcher"
grep -q "^kelp='$(realpath "$kelp")'$" "$launcher" || fail "the launcher does not run $kelp"
for menu in kelp-add kelp-archive kelp-folder; do
  grep -q "^Exec=\"$launcher\" " "$data/kio/servicemenus/$menu.desktop" || fail "Dolphin menu $menu"
done
[ -L "$data/nautilus/scripts/kelp: Extract here" ] || fail "no Nautilus script"
[ -L "$data/nemo/scripts/kelp: Test archive" ] || fail "no Nemo script"
[ "$(grep -c '<unique-id>kelp-' "$home/.config/Thunar/uca.xml")" = 7 ] || fail "Thunar actions"
[ -f "$data/mime/packages/kelp.xml" ] || fail "no MIME type"

"$script" --uninstall >/dev/null
left=$(find "$home" -mindepth 1)
[ -z "$left" ] || fail "--uninstall left: $left"

# A user's own Thunar action and MIME type stay.
mkdir -p "$home/.config/Thunar" "$data/mime/packages"
own='<?xml version="1.0" encoding="UTF-8"?>
<actions>
<action>
	<name>mine</name>
	<unique-id>mine-1</unique-id>
</action>
</actions>'
printf '%s\n' "$own" >"$home/.config/Thunar/uca.xml"
cp "$(dirname "$script")/../share/mime/kelp.xml" "$data/mime/packages/mine.xml"
"$script" --kelp "$kelp" >/dev/null
"$script" --uninstall >/dev/null
[ "$(cat "$home/.config/Thunar/uca.xml")" = "$own" ] || fail "the user's Thunar action changed"
[ -f "$data/mime/packages/mine.xml" ] || fail "the user's MIME type went"
echo "install-shell.sh: help, install and uninstall as expected"
