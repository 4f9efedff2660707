#!/usr/bin/env bash
# Applies clang-format to every C++ file of the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.cc' '*.h' | xargs -r clang-format -i
