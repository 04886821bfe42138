#!/usr/bin/env bash
# Runs the build's module-code check (cmake/check_module_code.cmake) on a
# copy of the module folders with one line added, case by case, and expects
# it to fail, naming the file and line, or to pass.
# Usage: module_rules_check.sh SOURCE_DIR WORK_DIR CLANG_TIDY SHARED REPO_FOLDERS PUBLIC_HEADERS BACKENDS
#                              FOLDER=USES...
#   (lists comma-separated, as the build passes them; CLANG_TIDY may be "")
set -euo pipefail
src=$1
work=$2
tidy=$3
shared=$4
repository=$5
public_headers=$6
backends=$7
shift 7
declare -A uses
for entry in "$@"; do uses[${entry%%=*}]=${entry#*=}; done

# check FOLDER: the build's check on the copy's FOLDER, its output in $work/out
check() {
  local folder=$1 files
  files=$(cd "$work/tree" && ls "$folder"/*.h "$folder"/*.cpp | paste -sd,)
  cmake -DSOURCE_DIR="$work/tree" -DFOLDER="$folder" -DUSES="${uses[$folder]}" -DSHARED="$shared" \
    -DREPO_FOLDERS="$repository" -DMODULE_FOLDERS="$(printf '%s\n' "${!uses[@]}" | paste -sd,)" \
    -DPUBLIC_HEADERS="$public_headers" -DBACKENDS="$backends" -DFILES="$files" -DCLANG_TIDY="$tidy" \
    -P "$src/cmake/check_module_code.cmake" >"$work/out" 2>&1
}

failures=0
# case NAME FOLDER FILE EXPECT LINE: FILE (in FOLDER, created if new) gets LINE appended; EXPECT is
# "pass" or the text the failure must show (@LINE@: the added line's number).
case_() {
  local name=$1 folder=$2 file=$3 expect=$4 line=$5
  rm -rf "$work/tree"
  mkdir -p "$work/tree/include/tpmpei"
  for f in ${!uses[@]}; do cp -r "$src/$f" "$work/tree/$f"; done
  cp -r "$src/sim" "$work/tree/sim"
  printf '#pragma once\n#include <stdint.h>\ninline constexpr uint32_t PublishedFormat = 1;\n' \
    >"$work/tree/include/tpmpei/formats.h"
  printf '%s\n' "$line" >>"$work/tree/$folder/$file"
  expect=${expect//@LINE@/$(wc -l <"$work/tree/$folder/$file")}
  local status=0
  check "$folder" || status=$?
  if [ "$expect" = pass ]; then
    [ $status -eq 0 ] && return
    echo "FAIL $name: the check refused a line it should accept:"
  else
    [ $status -ne 0 ] && tr -s ' \n' '  ' <"$work/out" | grep -qF -- "$expect" && return
    echo "FAIL $name: expected a failure showing '$expect', got status $status:"
  fi
  cat "$work/out"
  failures=$((failures + 1))
}

case_ UndeclaredModuleFolder timer timer.cpp "timer/timer.cpp:@LINE@: includes dtpm/discrete.h" \
  '#include "dtpm/discrete.h"'
case_ UndeclaredModuleFolderInHeader router router.h "router/router.h:@LINE@: includes crbonly/crbonly.h" \
  '#include "crbonly/crbonly.h"'
case_ FolderOutsideTheModule core lockdown.cpp "includes sim/machine.h" '#include "sim/machine.h"'
case_ PlatformUsesNothing platform hob.cpp "includes timer/timer.h" '#include "timer/timer.h"'
case_ InternalHeaderOfADeclaredFolder crbonly crbonly.cpp "includes perf/perf_log_internal.h, which is internal to perf/" \
  '#include "perf/perf_log_internal.h"'
case_ TransportOfTheDiscreteInstance core lockdown.cpp "includes dtpm/fifo_transport.h, which is internal to dtpm/" \
  '#include "dtpm/fifo_transport.h"'
case_ OwnInternalHeader perf perf_log.cpp pass '#include "perf/perf_log_internal.h"'
case_ DeclaredFolder crbonly crbonly.cpp pass '#include "perf/perf_log.h"'
case_ SharedHeaders dtpm discrete.cpp pass '#include "include/tpmpei/formats.h"'
case_ Volatile dtpm fifo_transport.cpp "dtpm/fifo_transport.cpp:@LINE@: volatile outside the port backends" \
  'uint32_t Peek(uint32_t a) { return *static_cast<volatile uint32_t*>(nullptr) + a; }'
case_ InlineAssembly timer timer.cpp "timer/timer.cpp:@LINE@: inline assembly outside the port backends" \
  'void Halt() { __asm__("hlt"); }'
case_ PlainAsmKeyword perf perf_log.cpp "inline assembly outside the port backends" 'void Nop() { asm("nop"); }'
case_ WordsInCommentsAndStrings core lockdown.cpp pass \
  '// volatile, asm and #include "dtpm/x.h" in a comment; "volatile asm" in a string: const char* Words = "volatile";'
case_ BackendMayTouchHardware platform port_ia32.cpp pass \
  'namespace port { uint8_t Peek8(uint32_t a) { return *reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(a)); } }'
case_ PointerToIntegerIsNoConcern platform memory.cpp pass \
  'bool Aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }'
if [ -n "$tidy" ]; then
  case_ IntegerToPointerCast crbonly crbonly.cpp "crbonly/crbonly.cpp:@LINE@" \
    'const uint8_t* Flash(uint32_t Address) { return reinterpret_cast<const uint8_t*>(Address); }'
  case_ IntegerToPointerCastInHeader platform byte_order.h "platform/byte_order.h:@LINE@" \
    'inline const uint8_t* At(uintptr_t Address) { return (const uint8_t*)Address; }'
else
  echo "skipped: the integer-to-pointer cases (clang-tidy missing)"
fi

rm -rf "$work/tree"
[ $failures -eq 0 ] && echo "the module-code check fails on each broken rule and passes the real folders"
exit $((failures > 0))
