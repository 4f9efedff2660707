#!/usr/bin/env bash
# Builds the fuzz programs (the fuzz preset: clang 19, libFuzzer, ASan and UBSan), replays every
# seed corpus of fuzz/corpus/ and then fuzzes each program for FUZZ_SECONDS seconds (default 60),
# FUZZ_JOBS programs at a time (default: one per core). New inputs that libFuzzer finds collect in
# build/fuzz/corpus/<name>/, outside the tree; a crash leaves its input in build/fuzz/artifacts/
# and fails the run. Fix the fault, then copy that input into fuzz/corpus/<name>/ so that every
# later run replays it.
#   FUZZ_SECONDS=0 replays the corpora only.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${BUILD_JOBS:-$(nproc)}"

build=build/fuzz
# Readable stack traces in the logs.
for symbolizer in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH
    ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
    break
  fi
done
mkdir -p "$build/artifacts" "$build/logs"
targets=()
for folder in fuzz/corpus/*/; do
  targets+=("$(basename "$folder")")
done

# One program: replay its seeds, then fuzz. Prints one line; the log holds the details.
run_one() {
  local name=$1 seconds=$2 build=$3
  local program="$build/fuzz/fuzz_$name" log="$build/logs/$name.log"
  local common=(-timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=0
                "-artifact_prefix=$build/artifacts/$name-")
  mkdir -p "$build/corpus/$name"
  if ! "$program" "${common[@]}" -runs=0 "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz: $name FAILED on its seed corpus (see $log)"
    return 1
  fi
  if [ "$seconds" -gt 0 ] &&
     ! "$program" "${common[@]}" "-max_total_time=$seconds" \
         "$build/corpus/$name" "fuzz/corpus/$name" >>"$log" 2>&1; then
    echo "fuzz: $name FAILED (see $log; the input is in $build/artifacts/)"
    return 1
  fi
  echo "fuzz: $name ok ($(find "fuzz/corpus/$name" "$build/corpus/$name" -type f | wc -l) inputs)"
}
export -f run_one

status=0
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" || status=1
if [ $status -ne 0 ]; then
  for log in "$build"/logs/*.log; do
    if grep -q -E 'ERROR: |==[0-9]+==|runtime error' "$log"; then
      echo "---- $log" >&2
      grep -E -A 30 'ERROR: |runtime error' "$log" | head -60 >&2
    fi
  done
fi
exit $status
