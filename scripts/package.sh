#!/usr/bin/env bash
# `make package`: from the install rules of a release build, the self-update's release package
# (build/default/packages/zarvo-launcher-<version>-linux-<arch>.tar.gz, with its signature and
# release record when ZARVO_RELEASE_KEY names a minisign secret key) and the Debian package
# (build/default/packages/zarvo-launcher_<version>_<arch>.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target zarvo-launcher

build=build/default
version=$(sed -n 's/^ZARVO_VERSION:STRING=//p' "$build/CMakeCache.txt")
tree="$build/release-tree"
rm -rf "$tree"
cmake --install "$build" --prefix "$tree" --strip >/dev/null
key_options=()
if [ -n "${ZARVO_RELEASE_KEY:-}" ]; then
    key_options=(--key "$ZARVO_RELEASE_KEY")
fi
bash tools/make-launcher-release.sh "${key_options[@]}" "$tree" "$version" "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
ls -1 "$build"/packages/*.deb >&2
