#!/usr/bin/env bash
# Runs the include-order check over made-up trees. Usage: layer_check_test.sh <check-layers.sh>
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# make_tree <name> <file> <include line>...: a tree with one file holding the given lines.
make_tree() {
  local tree="$work/$1" file=$2
  shift 2
  mkdir -p "$(dirname "$tree/$file")"
  printf '%s\n' "$@" > "$tree/$file"
  echo "$tree"
}

# expect <pass|fail> <what the error output must hold, or ""> <tree>
expect() {
  local want=$1 text=$2 tree=$3 output status
  output=$(bash "$check" "$tree" 2>&1)
  status=$?
  if [ "$want" = pass ] && [ $status -ne 0 ]; then
    echo "FAIL: expected $tree to pass, got: $output"
    failures=$((failures + 1))
  elif [ "$want" = fail ] && { [ $status -eq 0 ] || [[ "$output" != *"$text"* ]]; }; then
    echo "FAIL: expected $tree to fail with '$text', got status $status: $output"
    failures=$((failures + 1))
  fi
}

expect pass "" "$(make_tree clean launcher/src/hd/a.cpp '#include "hd/a.hpp"' '#include "patcher/b.hpp"' \
  '#include "store/c.hpp"' '#include <zopack/shard.hpp>' '#include <vector>')"
expect pass "" "$(make_tree app launcher/src/app/a.cpp '#include "shell/shell.hpp"' '#include "game/g.hpp"')"
expect pass "" "$(make_tree gtk launcher/src/shell/gtk/a.cpp '#include "shell/gtk/b.hpp"' '#include <gtk/gtk.h>')"
expect fail "launcher/src/store/a.cpp:2 includes a header of patcher" \
  "$(make_tree upward launcher/src/store/a.cpp '#include "store/a.hpp"' '#include "patcher/b.hpp"')"
expect fail "launcher/src/patcher/a.hpp:1 includes a header of shell" \
  "$(make_tree shell launcher/src/patcher/a.hpp '#  include <shell/app_handle.hpp>')"
expect fail "launcher/src/shell/fake/a.cpp:1 includes a header of base" \
  "$(make_tree platform launcher/src/shell/fake/a.cpp '#include "base/log.hpp"')"
expect fail "libs/zopack/src/a.cpp:1 includes a header of store" \
  "$(make_tree pack libs/zopack/src/a.cpp '#include "store/records.hpp"')"
expect fail "launcher/src/base/a.cpp:1 includes a header of zopack" \
  "$(make_tree base launcher/src/base/a.cpp '#include <zopack/utf8.hpp>')"
expect fail "the folder extra has no place in the order" \
  "$(make_tree unknown launcher/src/extra/a.cpp '#include "base/log.hpp"')"

if [ $failures -ne 0 ]; then
  exit 1
fi
echo "layer check: all cases pass"
