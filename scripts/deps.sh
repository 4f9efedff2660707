#!/usr/bin/env bash
# Installs every Debian package the launcher needs to build, run and test, and only the missing
# ones. Safe to run again; runs apt-get update only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make git clang-format
  libssl-dev libcurl4-openssl-dev zlib1g-dev libsimdjson-dev nlohmann-json3-dev libtbb-dev
  libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  minisign libcpp-httplib-dev xvfb xauth dbus dbus-x11 iproute2 util-linux webp imagemagick
  xdotool x11-utils
  curl openssl coreutils nodejs nginx-light
  clang-19 libclang-rt-19-dev clang-tidy-19
  libarchive-dev desktop-file-utils appstream dpkg-dev file
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_prefix=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_prefix=(sudo)
fi

echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_prefix[@]}" apt-get update -qq
"${sudo_prefix[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
