#!/usr/bin/env bash
# Fails when a source file includes a header of a folder that its own folder may not depend on.
# The order (docs/architecture.md, "Folders and what each owns"): zopack, base and the generated
# build settings on nothing of ours; shell on nothing but its platform; net on base; store on
# zopack; patcher on store and net; hd on the patcher; game on store, net, shell and hd; app on
# everything. Only direct includes of the form "<folder>/..." or <folder>/... count.
#
# Usage: check-layers.sh [root]   (the repository root by default)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# The folders a folder's files may include, itself included. "zarvo" is the generated build
# settings header (zarvo/build_settings.hpp).
declare -A allowed=(
  [zopack]="zopack"
  [base]="base"
  [config]="config base zarvo"
  [shell]="shell"
  [net]="net base"
  [store]="store base zopack zarvo"
  [patcher]="patcher store net base zopack zarvo"
  [hd]="hd patcher store net base zopack zarvo"
  [game]="game hd store net shell config base zopack zarvo"
  [app]="app game hd patcher store net shell config base zopack zarvo"
  [main]="app"
)
layered="zopack zarvo base config shell net store patcher hd game app"

# The folder a file belongs to, or nothing for a file outside the layered folders.
folder_of() {
  case "$1" in
    libs/zopack/*) echo zopack ;;
    launcher/config/*) echo config ;;
    launcher/src/main.cpp) echo main ;;
    launcher/src/*/*) local rest=${1#launcher/src/}; echo "${rest%%/*}" ;;
  esac
}

status=0
while IFS= read -r -d '' file; do
  folder=$(folder_of "$file")
  [ -n "$folder" ] || continue
  if [ -z "${allowed[$folder]+set}" ]; then
    echo "layers: $file: the folder $folder has no place in the order; add it to scripts/check-layers.sh and docs/architecture.md" >&2
    status=1
    continue
  fi
  while IFS=: read -r line target; do
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "layers: $file:$line includes a header of $target, but $folder may include only: ${allowed[$folder]}" >&2
      status=1
    fi
  done < <(sed -nE "=;s@^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]([a-z_]+)/.*@\1@p" "$file" |
             awk -v layered=" $layered " '/^[0-9]+$/ { line = $0; next } index(layered, " " $0 " ") { print line ":" $0 }')
done < <(find libs/zopack launcher -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.in' \) -print0 2>/dev/null)
exit $status
