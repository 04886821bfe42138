cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
# The folder rules of the module, checked on one folder's files:
#  - layering (include_rules.cmake): a file includes only from its own
#    folder, the public headers of the folders its target declares, and the
#    shared headers every folder may use;
#  - the port seam: outside the port backends, no volatile, no inline
#    assembly and no cast of an integer to a pointer (the last found by
#    clang-tidy's performance-no-int-to-ptr, when CLANG_TIDY is given).
# Every finding is printed as FILE:LINE: message; any finding fails.
#
# cmake -DSOURCE_DIR=<repository> -DFOLDER=<folder> -DUSES=<folders> -DSHARED=<paths>
#       -DMODULE_FOLDERS=<folders> -DPUBLIC_HEADERS=<files> -DBACKENDS=<files> -DFILES=<files>
#       [-DCLANG_TIDY=<clang-tidy>] [-DSTAMP=<file>] -P check_module_code.cmake
# Lists are separated by commas; files are given relative to SOURCE_DIR.
foreach(list USES SHARED MODULE_FOLDERS PUBLIC_HEADERS BACKENDS FILES)
  string(REPLACE "," ";" ${list} "${${list}}")
endforeach()

set(findings)
set(UNIT ${FOLDER})
set(INSIDE FALSE)
include(${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake)

foreach(file ${FILES})
  file(STRINGS ${SOURCE_DIR}/${file} lines ENCODING UTF-8)  # every line, as include_rules.cmake reads them
  set(number 0)
  set(in_block_comment FALSE)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    # Code only: comments and the text of string literals are no use of
    # anything.
    if(in_block_comment)
      if(NOT line MATCHES "\\*/")
        continue()
      endif()
      string(REGEX REPLACE "^.*\\*/" "" line "${line}")
      set(in_block_comment FALSE)
    endif()
    string(REGEX REPLACE "\"([^\"\\\\]|\\\\.)*\"" "\"\"" code "${line}")
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " code "${code}")
    string(REGEX REPLACE "//.*$" "" code "${code}")
    if(code MATCHES "/\\*")
      string(REGEX REPLACE "/\\*.*$" "" code "${code}")
      set(in_block_comment TRUE)
    endif()

    if(NOT file IN_LIST BACKENDS)
      if(code MATCHES "(^|[^A-Za-z0-9_])volatile([^A-Za-z0-9_]|$)")
        list(APPEND findings "${file}:${number}: volatile outside the port backends (${BACKENDS})")
      endif()
      if(code MATCHES "(^|[^A-Za-z0-9_])(asm|__asm|__asm__)([^A-Za-z0-9_]|$)")
        list(APPEND findings "${file}:${number}: inline assembly outside the port backends (${BACKENDS})")
      endif()
    endif()
  endforeach()
endforeach()

# Integer-to-pointer casts need the compiler's view of types: each file is
# parsed as C++ on its own, headers too, and only what is in it is reported.
if(CLANG_TIDY)
  set(checked)
  foreach(file ${FILES})
    if(NOT file IN_LIST BACKENDS)
      list(APPEND checked ${SOURCE_DIR}/${file})
    endif()
  endforeach()
  if(checked)
    execute_process(
      COMMAND ${CLANG_TIDY} --quiet --checks=-*,performance-no-int-to-ptr --warnings-as-errors=* ${checked}
              -- -x c++ -std=c++20 -m32 -ffreestanding -I${SOURCE_DIR}
      RESULT_VARIABLE tidy_status OUTPUT_VARIABLE tidy_output ERROR_VARIABLE tidy_errors)
    if(NOT tidy_status EQUAL 0)
      string(REGEX MATCHALL "[^\n]*(warning|error):[^\n]*" tidy_lines "${tidy_output}\n${tidy_errors}")
      foreach(tidy_line ${tidy_lines})
        string(REPLACE "${SOURCE_DIR}/" "" tidy_line "${tidy_line}")
        list(APPEND findings "${tidy_line}")
      endforeach()
      if(NOT tidy_lines)
        list(APPEND findings "clang-tidy failed on ${FOLDER}/: ${tidy_output}${tidy_errors}")
      endif()
    endif()
  endif()
endif()

if(findings)
  list(JOIN findings "\n" report)
  message(FATAL_ERROR "module code rules broken in ${FOLDER}/:\n${report}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
