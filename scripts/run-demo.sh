#!/usr/bin/env bash
# `make run`: installs what is missing, builds the launcher and the demo content host (no test
# program), makes a demo release (a sample game page with its style sheet, script, picture, map
# and music, some tens of MB of world data and two high-detail groups, news and server status),
# serves it from 127.0.0.1 at DEMO_RATE_MB megabytes per second (default 4, 0 for no limit) so
# the download shows for some seconds, and starts the launcher against it with self-update off.
# The demo's files live under build/demo/ (install folder, host folder, the launcher's settings);
# delete that folder for a fresh start. Without a display the launcher runs under Xvfb and a
# screenshot is saved after a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target zarvo-launcher zarvo-demo-host

build=build/default
demo="$PWD/build/demo"
mkdir -p "$demo/host" "$demo/install" "$demo/home"

host_pid=""
cleanup() {
    if [ -n "$host_pid" ]; then
        kill "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT INT TERM

# The host prints its origin once it serves.
coproc HOST { exec "$build/tools/zarvo-demo-host" "$demo/host" --rate "${DEMO_RATE_MB:-4}"; }
host_pid=$HOST_PID
origin=""
if read -r -t 60 word value <&"${HOST[0]}" && [ "$word" = origin ]; then
    origin=$value
fi
if [ -z "$origin" ]; then
    echo "run-demo: the demo host did not start" >&2
    exit 1
fi
echo "run-demo: demo content host at $origin (release under $demo/host/www)" >&2

export ZO_PATCH_BASE="$origin/desktop"
export ZO_SITE="$origin"
export ZO_INSTALL_DIR="$demo/install"
export ZO_NO_SELF_UPDATE=1
# The demo keeps its settings apart from a real installation's.
export XDG_CONFIG_HOME="$demo/home/config"
export XDG_DATA_HOME="$demo/home/data"
export XDG_CACHE_HOME="$demo/home/cache"

launcher=("$PWD/$build/launcher/zarvo-launcher")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
    launcher=(dbus-run-session -- "${launcher[@]}")
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    "${launcher[@]}"
    exit $?
fi

echo "run-demo: no display; running the launcher under Xvfb (Ctrl+C ends it)" >&2
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; cleanup' EXIT INT TERM
sleep 1
export DISPLAY="$display" GDK_BACKEND=x11
"${launcher[@]}" &
launcher_pid=$!
sleep 8
if command -v import >/dev/null; then
    import -display "$display" -window root "$demo/screenshot.png" 2>/dev/null &&
        echo "run-demo: screenshot of the launcher in $demo/screenshot.png" >&2
fi
wait "$launcher_pid"
