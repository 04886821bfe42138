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
set -euo pipefail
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
    # ZeroBytes(void*, unsigned int) is _Z9ZeroBytesPvj; its size argument
    # is the immediate loaded just before the call.
    listing=$(objdump -d --no-show-raw-insn "$out")
    for size in 0xa0 0x93; do
      if ! grep -B4 'call.*<_Z9ZeroBytesPvj' <<<"$listing" | grep -Eq "\\\$$size([^0-9a-f]|\$)"; then
        echo "error: $(basename "$cxx") $level: no call of ZeroBytes clears the $((size))-byte buffer" >&2
        status=1
      fi
    done
  done
done
[ $status -eq 0 ] && echo "the HierarchyControl buffers are cleared in whole-module builds with: ${compilers[*]}"
exit $status
