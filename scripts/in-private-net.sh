#!/usr/bin/env bash
# Runs a command inside a private network namespace that has only loopback, so that nothing it
# starts can reach, or even resolve, a host off this machine.
set -euo pipefail
inner='ip link set lo up && exec "$@"'
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- bash -c "$inner" bash "$@"
fi
if unshare --user --map-root-user --net -- true 2>/dev/null; then
  exec unshare --user --map-root-user --net -- bash -c "$inner" bash "$@"
fi
echo "in-private-net: cannot make a network namespace (run as root, or allow user namespaces)" >&2
exit 1
