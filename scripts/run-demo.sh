#!/usr/bin/env bash
# Starts the launcher against a local demo content host.
echo "run-demo: the launcher's window is not built yet" >&2
exit 1
