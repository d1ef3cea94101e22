#!/usr/bin/env bash
# A tool's manual page from its own --help, with each subcommand's help as a
# section of its own, and the sections --help has no room for (EXIT STATUS,
# EXAMPLES, FILES, ...) from the tool's include file (help2man's --include
# format), made by help2man and compressed without a timestamp.
# Usage: man_page.sh HELP2MAN TOOL OUT.1.gz "WHAT IT DOES" INCLUDE.h2m [SUBCOMMAND...]
set -euo pipefail
help2man=$1 tool=$2 out=$3 name=$4 include=$5
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# help2man runs a program with --help and --version: this one answers with
# the tool's help followed by its subcommands'.
program=$work/$(basename "$tool")
{
  echo '#!/usr/bin/env bash'
  echo 'set -euo pipefail'
  printf 'tool=%q\n' "$tool"
  echo 'if [ "$1" = --version ]; then exec "$tool" --version; fi'
  echo '(exec -a "$(basename "$tool")" "$tool" --help)'
  for sub in "$@"; do
    # Run under its bare name, so the page shows no build path.
    printf 'printf "\\n%s:\\n"; (exec -a %q "$tool" %q --help) | sed "s/^/  /"\n' \
      "$(basename "$tool") $sub" "$(basename "$tool")" "$sub"
  done
} > "$program"
chmod +x "$program"

# The output folder may not exist yet: Ninja makes it for a command's outputs,
# the Makefile generators do not.
mkdir -p "$(dirname "$out")"
"$help2man" --no-info --section=1 --name="$name" --include="$include" --output="$work/page.1" "$program"
gzip -9n -c "$work/page.1" > "$out.tmp"
mv "$out.tmp" "$out"
