#!/usr/bin/env bash
# Builds the benchmarks and runs each one; every program prints its own figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
for program in build/default/bench/*/bench_*; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  bash scripts/in-private-net.sh "$program" "$@"
done
