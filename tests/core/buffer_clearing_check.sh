#!/usr/bin/env bash
# DisableHierarchy clears its command and response buffers, which held an
# authorisation, just before they go out of scope. A whole-module build sees
# that those stores are dead and drops them unless the clearing stays an
# opaque call. Links the module that way with each compiler given and checks
# that both clearing calls of DisableHierarchy remain (wherever it is inlined
# to, the 160- and 147-byte clears are calls of ZeroBytes).
# Usage: buffer_clearing_check.sh SOURCE_DIR WORK_DIR --sources FILE... --flags FLAG... --compilers COMPILER...
#   (the module's sources and its language and freestanding flags, as the
#   top-level CMakeLists.txt states them)
# or, on a module image that ships:
#        buffer_clearing_check.sh --elf FILE   (with symbols: the firmware build's ELF)
#        buffer_clearing_check.sh --pe FILE    (without symbols: the board's PE32 image)
set -euo pipefail

# ZeroBytes(void*, unsigned int) is _Z9ZeroBytesPvj; its size argument is
# the immediate loaded just before the call (objdump prints it in hex).
check_elf() {
  local listing what=$2 size status=0
  listing=$(objdump -d --no-show-raw-insn "$1")
  for size in 0xa0 0x93; do
    if ! grep -B4 'call.*<_Z9ZeroBytesPvj' <<<"$listing" | grep -Eq "\\\$$size([^0-9a-f]|\$)"; then
      echo "error: $what: no call of ZeroBytes clears the $((size))-byte buffer" >&2
      status=1
    fi
  done
  return $status
}

# A PE32 image has no symbols: the clearing is a call, with 160 and with 147
# loaded just before it, of one function whose body stores zeros before it
# returns (llvm-objdump prints immediates in decimal).
check_pe() {
  local listing what=$2 target
  listing=$(llvm-objdump -d --no-show-raw-insn "$1")
  target=$(awk '
    { line[NR] = $0 }
    /calll?[ \t]+0x[0-9a-f]+/ {
      match($0, /0x[0-9a-f]+/); to = substr($0, RSTART + 2, RLENGTH - 2)
      for (k = NR - 1; k >= NR - 4 && k > 0; --k) {
        if (line[k] ~ /\$160([^0-9]|$)/) with160[to] = 1
        if (line[k] ~ /\$147([^0-9]|$)/) with147[to] = 1
      }
    }
    END { for (t in with160) if (t in with147) print t }' <<<"$listing")
  for t in $target; do
    if awk -v start="$t:" '
        index($1, start) == 1 { inside = 1 }
        inside && /(mov|and)[blw]?[ \t]+\$0, .*\(/ { zero = 1 }
        inside && /retl?/ { exit !zero }
        END { if (!inside) exit 1 }' <<<"$listing"; then
      return 0
    fi
  done
  echo "error: $what: no call of one clearing function clears both the 160- and the 147-byte buffer" >&2
  return 1
}

case "${1:-}" in
  --elf) check_elf "$2" "$(basename "$2")" && echo "the HierarchyControl buffers are cleared in $(basename "$2")"; exit ;;
  --pe) check_pe "$2" "$(basename "$2")" && echo "the HierarchyControl buffers are cleared in $(basename "$2")"; exit ;;
esac

src=$1
work=$2
shift 2
sources=()
flags=()
compilers=()
list=""
for arg in "$@"; do
  case "$arg" in
    --sources | --flags | --compilers) list=${arg#--} ;;
    *) case "$list" in
         sources) sources+=("$arg") ;;
         flags) flags+=("$arg") ;;
         compilers) compilers+=("$arg") ;;
         *) echo "usage: $0 SOURCE_DIR WORK_DIR --sources FILE... --flags FLAG... --compilers COMPILER..." >&2; exit 2 ;;
       esac ;;
  esac
done
[ ${#sources[@]} -gt 0 ] && [ ${#compilers[@]} -gt 0 ] || { echo "error: no sources or no compilers given" >&2; exit 2; }
mkdir -p "$work"
status=0
for cxx in "${compilers[@]}"; do
  linker=()
  case "$(basename "$cxx")" in clang*) linker=(-fuse-ld=lld) ;; esac
  for level in -O2; do
    out="$work/module_$(basename "$cxx")$level.elf"
    "$cxx" -m32 -std=c++20 -I"$src" "${flags[@]}" "$level" -flto -nostdlib -no-pie "${linker[@]}" -Wl,--gc-sections -Wl,-e,ModuleEntry \
      -o "$out" "${sources[@]}"
    check_elf "$out" "$(basename "$cxx") $level" || status=1
  done
done
[ $status -eq 0 ] && echo "the HierarchyControl buffers are cleared in whole-module builds with: ${compilers[*]}"
exit $status
