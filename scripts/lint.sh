#!/usr/bin/env bash
# Runs clang-tidy 19 (.clang-tidy at the root) over every source the ci preset compiles, from its
# compile_commands.json, and fails on any finding. Usage: lint.sh [jobs] (4 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${1:-4}

cmake --preset ci >/dev/null
# The generated sources (asset table, embedded scripts) must exist before they can be read.
cmake --build --preset ci -j "$jobs" >/dev/null
# The program's own sources and the pack library: generated files, tests, benchmarks and
# third-party headers stay out (a run over those would take several times as long). The
# libstdc++ 12 headers use what clang 19 calls deprecated in C++23; that is not ours to mend.
run-clang-tidy-19 -p build/ci -j "$jobs" -quiet -extra-arg=-Wno-deprecated-declarations \
  '^'"$PWD"'/(launcher|libs/zopack)/.*\.cpp$'
