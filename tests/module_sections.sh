#!/usr/bin/env bash
# Fails when a module object carries writable static data: a .data, .bss or
# thread-local section with contents. The module runs in place from flash.
# usage: module_sections.sh OBJECT...
set -u
status=0
for obj in "$@"; do
  [ -f "$obj" ] || { echo "missing object: $obj"; status=1; continue; }
  # name and size of every section, COFF (target) or ELF (host) alike
  while read -r name size; do
    case "$name" in
      .data|.data.*|.bss|.bss.*|.tls|.tls\$*|.tdata*|.tbss*)
        case "$name" in .data.rel.ro*) continue ;; esac
        if [ $((16#$size)) -ne 0 ]; then
          echo "$obj: writable section $name holds 0x$size bytes"
          status=1
        fi ;;
    esac
  done < <(llvm-objdump -h "$obj" | awk '$1 ~ /^[0-9]+$/ && NF >= 3 { print $2, $3 }')
done
exit $status
