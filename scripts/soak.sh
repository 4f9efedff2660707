#!/usr/bin/env bash
# Runs the kill and fault campaigns (tests/campaigns) much longer than `make test` does, inside
# the private network namespace: SOAK_KILL_INSTANTS kills (default 400) and SOAK_FAULT_TRANSFERS
# faulted transfers (default 1000). ZARVO_CAMPAIGN_SEED repeats a run whose seed was printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" --target campaign_integration_tests campaign_patch_child
export ZARVO_KILL_INSTANTS=${SOAK_KILL_INSTANTS:-400}
export ZARVO_FAULT_TRANSFERS=${SOAK_FAULT_TRANSFERS:-1000}
bash scripts/in-private-net.sh build/ci/tests/campaigns/campaign_integration_tests
