#!/usr/bin/env bash
# Builds everything as CI does and runs every test: unit tests, integration tests against loopback
# content hosts and GUI tests in real windows under Xvfb, all inside a private network namespace
# with only loopback; then the unit tests once more under AddressSanitizer and UBSan, and the unit
# and integration tests under ThreadSanitizer (only their programs are built there); then the
# fuzz programs replay their seed corpora and fuzz for TEST_FUZZ_SECONDS each (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

bash scripts/check-format.sh
bash scripts/check-layers.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"

status=0
bash scripts/in-private-net.sh ctest --preset ci -j "$jobs" --timeout 600 || status=1
bash scripts/in-private-net.sh ctest --preset asan -j "$jobs" --timeout 600 || status=1
bash scripts/in-private-net.sh ctest --preset tsan -j "$jobs" --timeout 600 || status=1
FUZZ_SECONDS=${TEST_FUZZ_SECONDS:-5} bash scripts/fuzz.sh || status=1
exit $status
