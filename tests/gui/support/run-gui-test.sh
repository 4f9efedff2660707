#!/usr/bin/env bash
# Runs one GUI test program in a display and a D-Bus session of its own, inside a private network
# namespace that has only loopback:
#
#   tests/gui/support/run-gui-test.sh <program> [arguments...]
#
# The program gets DISPLAY (a fresh Xvfb), GDK_BACKEND=x11 (off-screen placement needs X11), a
# D-Bus session (the single-instance hand-over goes over it) and a private HOME with empty XDG
# folders, so that no test sees another's settings or web data. Listing a GoogleTest program's
# tests needs none of this and runs the program directly.
set -euo pipefail

for argument in "$@"; do
  if [ "$argument" = "--gtest_list_tests" ]; then
    exec "$@"
  fi
done

here="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${ZARVO_GUI_NETNS:-}" ]; then
  export ZARVO_GUI_NETNS=1
  exec bash "$here/../../../scripts/in-private-net.sh" bash "$here/run-gui-test.sh" "$@"
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zarvo-gui.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to fd 3 once it accepts clients. Many
# servers starting at once now and then fail to compile their keymap; such a start is retried.
# -noreset: a restarted program must find the server as it left it, not in the middle of a reset.
start_xvfb() {
  : >"$scratch/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$scratch/display" 2>"$scratch/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$scratch/display" ] && return 0
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
      wait "$xvfb_pid" 2>/dev/null || true
      xvfb_pid=""
      return 1
    fi
    sleep 0.05
  done
  return 1
}
started=""
for attempt in 1 2 3 4 5; do
  if start_xvfb; then
    started=1
    break
  fi
  sleep "0.$attempt"
done
if [ -z "$started" ]; then
  echo "run-gui-test: Xvfb did not start:" >&2
  cat "$scratch/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$(head -n1 "$scratch/display")"
export GDK_BACKEND=x11
export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$scratch/runtime"
export NO_AT_BRIDGE=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

dbus-run-session -- "$@"
