#!/usr/bin/env bash
# Links a firmware image with lld-link and treats every linker warning as an
# error, except the one lld prints for /align on an image that is not a
# Windows driver: an execute-in-place image needs section alignment = file
# alignment, which is what that flag is for here.
# usage: link_image.sh LLD_LINK ARGS...
set -u
linker=$1; shift
out=$("$linker" "$@" 2>&1)
rc=$?
rest=$(printf '%s\n' "$out" | grep -v '/align specified without /driver; image may not run' | grep -v '^$')
if [ -n "$rest" ]; then
  printf '%s\n' "$rest" >&2
  exit 1
fi
exit $rc
