#!/usr/bin/env bash
# Fails when a module object could not run in place from flash:
#  - writable data (.data, .bss and their variants) or static constructors
#    (.init_array, .ctors), and
#  - a reference to anything the module objects do not define themselves
#    (a C or C++ runtime, compiler helpers such as __udivdi3, memcpy).
set -euo pipefail
status=0
for obj in "$@"; do
  while read -r name size; do
    if [ "$((16#$size))" -ne 0 ]; then
      echo "error: $(basename "$obj"): section $name holds $((16#$size)) bytes of writable data or constructors" >&2
      status=1
    fi
  done < <(objdump -h "$obj" | awk '$2 ~ /^\.(data|bss|tdata|tbss|init_array|ctors|fini_array|dtors)/ {print $2, $3}')
done
defined=$(nm --defined-only "$@" 2>/dev/null | awk 'NF==3 {print $3}' | sort -u)
undefined=$(nm -u "$@" 2>/dev/null | awk '{print $NF}' | grep -v ':$' | sort -u)
missing=$(comm -23 <(echo "$undefined") <(echo "$defined") | grep -v '^$' || true)
if [ -n "$missing" ]; then
  echo "error: the module objects need symbols they do not define:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  status=1
fi
[ $status -eq 0 ] && echo "module objects: no writable data, no static constructors, no outside symbols"
exit $status
