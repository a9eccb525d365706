#!/usr/bin/env bash
# Installs kelp's entries in the context menus of the Linux file managers: scripts
# for Nautilus and Nemo, service menus for Dolphin, custom actions for Thunar, and
# the MIME type of kelp archives. Each entry runs `kelp shell OP PATHS...` in a
# terminal through kelp-shell-terminal.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: install-shell.sh [--system] [--uninstall] [--kelp PATH]

Adds kelp's entries to the context menus of Nautilus and Nemo (scripts), Dolphin
(service menus) and Thunar (custom actions), and registers the MIME type of
kelp archives.

  --system     for every user, under /usr/local and /etc/xdg (as root); Nautilus
               and Nemo read scripts from each user's folders only, so they are
               left out
  --uninstall  remove what an install put in place
  --kelp PATH  the kelp that the entries run (default: the kelp on PATH, else
               this checkout's build/kelp)
  -h, --help   print this help

By default it installs for the current user (~/.local/bin, ~/.local/share,
~/.config). Running it again replaces what it installed.
USAGE
}

# The templates lie beside this script where it is installed, and in share/ of
# a checkout.
here=$(cd "$(dirname "$0")" && pwd)
if [ -f "$here/kelp-shell-terminal" ]; then
  repo=
  share=$here
else
  repo=$(cd "$here/.." && pwd)
  share=$repo/share
fi

system=false
uninstall=false
kelp=
while [ $# -gt 0 ]; do
  case $1 in
    --system) system=true ;;
    --uninstall) uninstall=true ;;
    --kelp) kelp=${2:?--kelp needs a path}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

if $system; then
  bin=/usr/local/bin
  data=/usr/local/share
  config=/etc/xdg
else
  bin=$HOME/.local/bin
  data=${XDG_DATA_HOME:-$HOME/.local/share}
  config=${XDG_CONFIG_HOME:-$HOME/.config}
fi
launcher=$bin/kelp-shell-terminal
script=$data/kelp/file-manager-script
servicemenus=$data/kio/servicemenus
uca=$config/Thunar/uca.xml
script_folders=()
$system || script_folders=("$data/nautilus/scripts" "$data/nemo/scripts")

# The menu names of the scripts, as the script itself maps them to operations.
script_names() {
  sed -n 's/^  "\(kelp: [^"]*\)") op=.*/\1/p' "$share/file-manager-script"
}

# Copies template $1 to $2 with the placeholders filled in, executable when $3 is "x".
install_template() {
  mkdir -p "$(dirname "$2")"
  sed -e "s|@KELP@|$kelp|g" -e "s|@LAUNCHER@|$launcher|g" "$1" >"$2.tmp"
  if [ "${3:-}" = x ]; then chmod 755 "$2.tmp"; else chmod 644 "$2.tmp"; fi
  mv "$2.tmp" "$2"
}

# Thunar keeps all custom actions in one file: kelp's are found by their ids.
without_kelp_actions() {
  awk '
    /<action>/ { block = $0 "\n"; inside = 1; next }
    inside {
      block = block $0 "\n"
      if (/<\/action>/) { inside = 0; if (block !~ /<unique-id>kelp-/) printf "%s", block }
      next
    }
    { print }'
}

# Rewrites the Thunar actions file through filter "$@", keeping the user's actions.
edit_thunar_actions() {
  mkdir -p "$(dirname "$uca")"
  if [ ! -f "$uca" ]; then
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<actions>\n</actions>\n' >"$uca"
  fi
  "$@" <"$uca" >"$uca.tmp"
  mv "$uca.tmp" "$uca"
}

with_kelp_actions() {
  local actions
  actions=$(sed "s|@LAUNCHER@|$launcher|g" "$share/thunar/uca-actions.xml")
  without_kelp_actions | awk -v actions="$actions" '/<\/actions>/ { print actions } { print }'
}

refresh_mime_types() {
  if command -v update-mime-database >/dev/null 2>&1; then update-mime-database "$data/mime"; fi
}

# Removes the folders of $@ that are empty, and then their parents below $stop
# that became empty.
remove_empty_folders() {
  local folder
  for folder in "$@"; do
    while [ "$folder" != "$stop" ] && [ -d "$folder" ] && rmdir "$folder" 2>/dev/null; do
      folder=$(dirname "$folder")
    done
  done
}

uninstall() {
  rm -f "$launcher" "$script" "$data/mime/packages/kelp.xml"
  for menu in "$share"/dolphin/*.desktop; do rm -f "$servicemenus/$(basename "$menu")"; done
  for folder in ${script_folders[@]+"${script_folders[@]}"}; do
    while IFS= read -r name; do rm -f "$folder/$name"; done < <(script_names)
  done
  if [ -f "$uca" ]; then
    edit_thunar_actions without_kelp_actions
    # A file left with no action was made by the install.
    if ! grep -q '<action>' "$uca"; then rm -f "$uca"; fi
  fi
  if [ -d "$data/mime/packages" ] && [ -z "$(ls -A "$data/mime/packages")" ]; then
    # Without any package the rest of the folder is only the database built
    # from them.
    rm -rf "$data/mime"
  elif [ -d "$data/mime" ]; then
    refresh_mime_types
  fi
  if $system; then
    # Only the folders kelp's own files went into: the others belong to the system.
    stop=$data
    remove_empty_folders "$data/kelp" "$servicemenus"
    stop=$config
    remove_empty_folders "$(dirname "$uca")"
  else
    stop=$HOME
    remove_empty_folders "$bin" "$data/kelp" "$servicemenus" "$(dirname "$uca")" \
      ${script_folders[@]+"${script_folders[@]}"}
  fi
  echo "removed kelp's file-manager entries"
}

install() {
  if [ -z "$kelp" ]; then kelp=$(command -v kelp || echo "${repo:-/nonexistent}/build/kelp"); fi
  kelp=$(realpath "$kelp")
  if [ ! -x "$kelp" ]; then
    echo "$kelp is not an executable kelp; build it (scripts/setup.sh) or give --kelp PATH" >&2
    exit 1
  fi
  install_template "$share/kelp-shell-terminal" "$launcher" x
  install_template "$share/file-manager-script" "$script" x
  for folder in ${script_folders[@]+"${script_folders[@]}"}; do
    mkdir -p "$folder"
    while IFS= read -r name; do ln -sfn "$script" "$folder/$name"; done < <(script_names)
  done
  # Dolphin (KDE Frameworks 6) runs service menus only when they are executable.
  for menu in "$share"/dolphin/*.desktop; do install_template "$menu" "$servicemenus/$(basename "$menu")" x; done
  edit_thunar_actions with_kelp_actions
  mkdir -p "$data/mime/packages"
  cp "$share/mime/kelp.xml" "$data/mime/packages/kelp.xml"
  refresh_mime_types
  echo "kelp's file-manager entries call $kelp through $launcher"
  if $system; then
    echo "Nautilus and Nemo scripts are per user: run $0 as each user who wants them"
  fi
}

if $uninstall; then uninstall; else install; fi
