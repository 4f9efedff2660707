#!/usr/bin/env bash
# Photographs the real launcher window (WebKitGTK under Xvfb, loopback content and site hosts):
# ready and downloading in Turkish and English, and the settings panel open.
# Usage: tests/ui/screenshot/real-window-screenshots.sh [build folder] [output folder]
#        (defaults: build/ui, docs/screenshots)
# Needs xdotool to click the Settings button; it is a tool for this look only, not a dependency.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
build="${1:-$root/build/ui}"
out="$(realpath -m "${2:-$root/docs/screenshots}")"
mkdir -p "$out"
cmake --build "$build" --target ui_page_window_test >/dev/null
ZARVO_SCREENSHOT_DIR="$out" bash "$root/tests/gui/support/run-gui-test.sh" \
  "$build/tests/ui/ui_page_window_test" --gtest_also_run_disabled_tests --gtest_filter='*Screenshots'
ls "$out"/window-*.png
