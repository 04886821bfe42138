#!/usr/bin/env bash
# Runs the build's checks of the folder rules (cmake/check_module_code.cmake
# for the module's folders, cmake/check_folder_includes.cmake for the
# others) on a copy of the code folders with one line added, case by case,
# and expects each to fail, naming the file and line, or to pass.
# Usage: module_rules_check.sh SOURCE_DIR WORK_DIR CLANG_TIDY SHARED PUBLIC_HEADERS BACKENDS INSIDE
#                              FOLDER=USES... host:FOLDER=USES...
#   (lists comma-separated, as the build passes them; CLANG_TIDY may be "";
#   INSIDE: the folders outside the module that may include its internal
#   headers)
set -euo pipefail
src=$1
work=$2
tidy=$3
shared=$4
public_headers=$5
backends=$6
inside=$7
shift 7
declare -A uses host_uses
for entry in "$@"; do
  case $entry in
    host:*) entry=${entry#host:}; host_uses[${entry%%=*}]=${entry#*=} ;;
    *) uses[${entry%%=*}]=${entry#*=} ;;
  esac
done
module_folders=$(printf '%s\n' "${!uses[@]}" | paste -sd,)

# check FOLDER: the build's check on the copy's FOLDER (a module folder, a
# folder outside it, or tests/NAME), its output in $work/out
check() {
  local folder=$1 files unit_uses see_inside=OFF
  if [ -n "${uses[$folder]+set}" ]; then
    files=$(cd "$work/tree" && ls "$folder"/*.h "$folder"/*.cpp | paste -sd,)
    cmake -DSOURCE_DIR="$work/tree" -DFOLDER="$folder" -DUSES="${uses[$folder]}" -DSHARED="$shared" \
      -DMODULE_FOLDERS="$module_folders" -DPUBLIC_HEADERS="$public_headers" -DBACKENDS="$backends" \
      -DFILES="$files" -DCLANG_TIDY="$tidy" -P "$src/cmake/check_module_code.cmake" >"$work/out" 2>&1
    return
  fi
  local declared=${folder%%/*}
  unit_uses=${host_uses[$declared]}
  case ",$inside," in *",$declared,"*) see_inside=ON ;; esac
  files=$(cd "$work/tree" && find "$folder" -name '*.h' -o -name '*.c' -o -name '*.cpp' | sort | paste -sd,)
  cmake -DSOURCE_DIR="$work/tree" -DUNIT="$folder" -DUSES="$unit_uses" -DSHARED="$shared" \
    -DMODULE_FOLDERS="$module_folders" -DPUBLIC_HEADERS="$public_headers" -DINSIDE="$see_inside" -DFILES="$files" \
    -P "$src/cmake/check_folder_includes.cmake" >"$work/out" 2>&1
}

failures=0
# case NAME FOLDER FILE EXPECT LINE: FILE (in FOLDER, created if new) gets LINE appended; EXPECT is
# "pass" or the text the failure must show (@LINE@: the added line's number).
case_() {
  local name=$1 folder=$2 file=$3 expect=$4 line=$5
  rm -rf "$work/tree"
  mkdir -p "$work/tree/include/tpmpei" "$work/tree/fuzz"
  for f in ${!uses[@]} ${!host_uses[@]}; do
    case $f in
      include) ;;
      fuzz) cp "$src"/fuzz/*.h "$src"/fuzz/*.cpp "$work/tree/fuzz/" ;;
      *) cp -r "$src/$f" "$work/tree/$f" ;;
    esac
  done
  printf '#pragma once\n#include <stdint.h>\ninline constexpr uint32_t PublishedFormat = 1;\n' \
    >"$work/tree/include/tpmpei/formats.h"
  printf '#pragma once\n' >"$work/outside.h"
  mkdir -p "$(dirname "$work/tree/$folder/$file")"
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
# Through "..": judged by the folder the path reaches.
case_ UpwardPathToAnotherFolder router router.cpp "router/router.cpp:@LINE@: includes ../sim/machine.h (sim/machine.h)" \
  '#include "../sim/machine.h"'
case_ UpwardPathToAnInternalHeader core lockdown.cpp "includes ../dtpm/fifo_transport.h (dtpm/fifo_transport.h), which is internal to dtpm/" \
  '#include "../dtpm/fifo_transport.h"'
case_ UpwardPathIntoItsOwnFolder dtpm discrete.cpp pass '#include "../dtpm/discrete_internal.h"'

# Every folder outside the module: an undeclared folder is refused, a
# declared one passes.
case_ FoundationUsesOnlyPlatform pei_foundation foundation.cpp "pei_foundation/foundation.cpp:@LINE@: includes sim/machine.h, but pei_foundation/ may include only from platform" \
  '#include "sim/machine.h"'
case_ FoundationUsesPlatform pei_foundation foundation.cpp pass '#include "platform/pi.h"'
case_ SimulatorBelowTheTool sim machine.cpp "sim/machine.cpp:@LINE@: includes tools/run_options.h, but sim/ may include only from" \
  '#include "tools/run_options.h"'
case_ SimulatorUpwardPath sim models/crb_model.cpp "includes ../../tools/run_options.h (tools/run_options.h), but sim/ may include only" \
  '#include "../../tools/run_options.h"'
case_ SimulatorNotInsideTheModule sim machine.cpp "includes perf/perf_log_internal.h, which is internal to perf/" \
  '#include "perf/perf_log_internal.h"'
case_ SimulatorUsesTheFoundation sim machine.cpp pass '#include "pei_foundation/foundation.h"'
case_ ToolBelowTheCostReport tools main.cpp "tools/main.cpp:@LINE@: includes costs/costs.h, but tools/ may include only from" \
  '#include "costs/costs.h"'
case_ ToolNotInsideTheModule tools main.cpp "includes crbonly/crbonly_internal.h, which is internal to crbonly/" \
  '#include "crbonly/crbonly_internal.h"'
case_ ToolUsesTheSimulator tools main.cpp pass '#include "sim/machine.h"'
case_ CostReportNotOnTheFuzzTargets costs main.cpp "costs/main.cpp:@LINE@: includes fuzz/fuzz_support.h, but costs/ may include only" \
  '#include "fuzz/fuzz_support.h"'
case_ CostReportLooksInsideTheModule costs main.cpp pass '#include "dtpm/fifo_transport.h"'
case_ BoardNotOnTheSimulator board main.cpp "board/main.cpp:@LINE@: includes sim/machine.h, but board/ may include only from" \
  '#include "sim/machine.h"'
case_ BoardUsesTheLaterUser board main.cpp pass '#include "tpm_user/tpm_user.h"'
case_ LaterUserUsesTheFormatsAlone tpm_user tpm_user.c "tpm_user/tpm_user.c:@LINE@: includes platform/pi.h, but tpm_user/ may include nothing outside it but include/tpmpei" \
  '#include "platform/pi.h"'
case_ LaterUserUsesTheFormats tpm_user tpm_user.c pass '#include "tpmpei/formats.h"'
case_ FuzzTargetsNotOnTheTool fuzz lockdown_fuzzer.cpp "fuzz/lockdown_fuzzer.cpp:@LINE@: includes tools/boot_run.h, but fuzz/ may include only" \
  '#include "tools/boot_run.h"'
case_ FuzzTargetsUseTheTestSupport fuzz lockdown_fuzzer.cpp pass '#include "tests/support/scripted_engine.h"'
case_ PublishedFormatsUseNothing include tpmpei/formats.h "include/tpmpei/formats.h:@LINE@: includes platform/efi.h, but include/ may include nothing outside it but include/tpmpei" \
  '#include "platform/efi.h"'
case_ TestFolderNotOnAnotherTestFolder tests/dtpm discrete_test.cpp "tests/dtpm/discrete_test.cpp:@LINE@: includes tests/sim/models/crb_fixture.h, but tests/dtpm/ may include only" \
  '#include "tests/sim/models/crb_fixture.h"'
case_ TestFolderUpwardPath tests/dtpm discrete_test.cpp "includes ../sim/models/crb_fixture.h (tests/sim/models/crb_fixture.h), but tests/dtpm/ may include only" \
  '#include "../sim/models/crb_fixture.h"'
case_ TestFolderUsesTheTestSupport tests/dtpm discrete_test.cpp pass '#include "tests/support/fault_rig.h"'
case_ TestFolderLooksInsideTheModule tests/core lockdown_test.cpp pass '#include "dtpm/fifo_transport.h"'
case_ OutsideTheRepository sim machine.cpp "sim/machine.cpp:@LINE@: includes ../../outside.h, which is outside the repository" \
  '#include "../../outside.h"'
case_ SystemHeadersAreNoConcern tools main.cpp pass '#include <vector>'

if [ -n "$tidy" ]; then
  case_ IntegerToPointerCast crbonly crbonly.cpp "crbonly/crbonly.cpp:@LINE@" \
    'const uint8_t* Flash(uint32_t Address) { return reinterpret_cast<const uint8_t*>(Address); }'
  case_ IntegerToPointerCastInHeader platform byte_order.h "platform/byte_order.h:@LINE@" \
    'inline const uint8_t* At(uintptr_t Address) { return (const uint8_t*)Address; }'
else
  echo "skipped: the integer-to-pointer cases (clang-tidy missing)"
fi

rm -rf "$work/tree"
[ $failures -eq 0 ] && echo "the folder checks fail on each broken rule and pass the real folders"
exit $((failures > 0))
