#!/usr/bin/env bash
# Fails when the module's objects, taken together, need a symbol none of them
# defines: a compiler helper (memcpy, _allmul, __udivdi3, ...) or a library
# call that a freestanding firmware image cannot resolve.
# usage: module_symbols.sh OBJECT...
set -u
defined=$(llvm-nm --defined-only --format=just-symbols "$@" | sort -u)
undefined=$(llvm-nm --undefined-only --format=just-symbols "$@" | sort -u)
missing=$(comm -13 <(printf '%s\n' "$defined") <(printf '%s\n' "$undefined") | grep -v '^$')
if [ -n "$missing" ]; then
  echo "symbols no module object defines:"
  printf '  %s\n' $missing
  exit 1
fi
