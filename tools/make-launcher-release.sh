#!/usr/bin/env bash
# Makes the self-update release of the launcher from an installed tree:
#
#   tools/make-launcher-release.sh [--key SECRET_KEY] [--url URL] TREE VERSION OUT_DIR
#
# TREE is what `cmake --install <build> --prefix TREE` made (bin/zarvo-launcher, lib/, share/).
# The package, OUT_DIR/zarvo-launcher-VERSION-linux-ARCH.tar.gz, is a gzip-compressed tar of the
# tree, its paths relative to the prefix, regular files and folders only (a tree with links or
# other special files is refused). With --key (a minisign secret key without password, as made by
# `minisign -G -W`), the package is signed (its trusted comment "zarvo-launcher VERSION
# linux-ARCH" names the version, as the launcher requires) and the release record
# OUT_DIR/linux-ARCH.json is written: {"version", "url", "size", "signature"}, the url being URL
# or else the package's file name (relative to the record's address). Publish both files at the update endpoint,
# <content base>/launcher/linux-ARCH.json.
set -euo pipefail

key=""
url=""
while [ $# -gt 0 ]; do
    case "$1" in
    --key) key=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "make-launcher-release: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
if [ $# -ne 3 ]; then
    echo "usage: make-launcher-release.sh [--key SECRET_KEY] [--url URL] TREE VERSION OUT_DIR" >&2
    exit 2
fi
tree=$1 version=$2 out=$3
arch=${ZARVO_RELEASE_ARCH:-$(uname -m)}

if ! [[ "$version" =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]]; then
    echo "make-launcher-release: $version is not a semantic version" >&2
    exit 2
fi
if [ ! -f "$tree/bin/zarvo-launcher" ]; then
    echo "make-launcher-release: $tree has no bin/zarvo-launcher" >&2
    exit 1
fi
special=$(find "$tree" -mindepth 1 ! -type f ! -type d -print -quit)
if [ -n "$special" ]; then
    echo "make-launcher-release: $special is neither a regular file nor a folder" >&2
    exit 1
fi

mkdir -p "$out"
name="zarvo-launcher-$version-linux-$arch.tar.gz"
package="$out/$name"
mapfile -t top < <(cd "$tree" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | sort)
tar --format=ustar --owner=0 --group=0 --numeric-owner --sort=name -C "$tree" -cf - "${top[@]}" |
    gzip -9n >"$package"
echo "make-launcher-release: $package" >&2

if [ -z "$key" ]; then
    exit 0
fi
minisign -S -s "$key" -m "$package" -x "$package.minisig" -t "zarvo-launcher $version linux-$arch" >/dev/null
size=$(stat -c %s "$package")
json_text() { # a JSON string of the file $1
    printf '"'
    sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' "$1" | awk 'BEGIN { ORS = "" } { if (NR > 1) print "\\n"; print }'
    if [ -n "$(tail -c1 "$1")" ]; then :; else printf '\\n'; fi
    printf '"'
}
record="$out/linux-$arch.json"
{
    printf '{"version": "%s", "url": "%s", "size": %s, "signature": ' "$version" "${url:-$name}" "$size"
    json_text "$package.minisig"
    printf '}\n'
} >"$record"
echo "make-launcher-release: $record" >&2
