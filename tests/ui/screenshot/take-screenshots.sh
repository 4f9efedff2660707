#!/usr/bin/env bash
# Photographs the launcher page at the window's size (900 x 560) with headless Chromium and a fake
# page interface: ready, downloading and a disk error, Turkish and English, and the settings panel.
# Usage: tests/ui/screenshot/take-screenshots.sh [output folder]   (default docs/screenshots)
# Chromium is only a camera here; it is not a dependency of the launcher.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
out="${1:-$root/docs/screenshots}"
browser="$(command -v chromium || command -v chromium-browser || true)"
if [ -z "$browser" ]; then
  echo "screenshots: chromium is not installed" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
cp "$root"/ui/* "$root/tests/ui/screenshot/fake_page_shell.js" "$work/"

shoot() { # name lang scene settings
  local page="$work/$1.html"
  sed "s|<script src=\"launcher.js\"></script>|<script>window.ZO_SHOT = {lang: \"$2\", scene: \"$3\", settings: $4};</script><script src=\"fake_page_shell.js\"></script><script src=\"launcher.js\"></script>|" \
    "$work/index.html" > "$page"
  "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars=false --no-first-run \
    --window-size=900,560 --force-device-scale-factor=1 --virtual-time-budget=3000 \
    --screenshot="$out/$1.png" "file://$page" >/dev/null 2>&1
  echo "$out/$1.png"
}

for lang in tr en; do
  shoot "ready-$lang" "$lang" ready false
  shoot "download-$lang" "$lang" download false
  shoot "settings-$lang" "$lang" download true
  shoot "error-$lang" "$lang" error false
done
