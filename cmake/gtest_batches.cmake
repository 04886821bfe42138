# GoogleTest executables registered with CTest one test suite a test: each
# CTest test runs every case of one suite in one process (--gtest_filter=
# Suite.*), so the start-up a process pays (the sanitizers' runtime and leak
# check, the shared libraries, the engine) is paid once a suite, not once a
# case. A failing case is named in the suite's output (GoogleTest's
# "[  FAILED  ] Suite.Case"), which --output-on-failure shows.
#
# With TPMPEI_TEST_CASES set in the environment of ctest, the same
# executables are registered one case a test instead, under the names
# GoogleTest's own discovery gives them (Suite.Case, Prefix/Suite.Case/Value):
#   TPMPEI_TEST_CASES=1 ctest --test-dir build/host -R <case>
# Executables whose cases each take long are registered one case a test
# always (PER_CASE), so that their cases spread over the cores; and so are
# the suites whose cases may be skipped (PER_CASE_SUITES, a regular
# expression on the suite's name), so that a skipped case is reported as
# skipped (a suite's test passes when some of its cases are skipped).
#
#   tpmpei_gtest_batches(<target> [PER_CASE] [PER_CASE_SUITES <regex>]
#                        [PROPERTIES <name> <value>...])
# PROPERTIES go on every test; a COST is the cost of one case (a suite's test
# costs its cases' sum), so that CTest starts the costliest tests first.
#
# Run as a script (cmake -P) after the executable is linked: lists its cases
# and writes the CTest file.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(TPMPEI_GTEST_BATCHES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  function(tpmpei_gtest_batches target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "PER_CASE" "PER_CASE_SUITES" "PROPERTIES")
    set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
    # The properties for the script, each value in brackets (a value may be
    # empty or hold a semicolon).
    set(properties "")
    foreach(item IN LISTS arg_PROPERTIES)
      string(APPEND properties " [==[${item}]==]")
    endforeach()
    set(content "set(PROPERTIES${properties})\nset(PER_CASE_SUITES [==[${arg_PER_CASE_SUITES}]==])\n")
    if(EXISTS ${base}_properties.cmake)
      file(READ ${base}_properties.cmake written)
    endif()
    if(NOT content STREQUAL written)  # unchanged: no relink
      file(WRITE ${base}_properties.cmake "${content}")
    endif()
    # The cases are listed from the executable each time it is linked, and
    # it is linked again when this script or the properties change.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${TPMPEI_GTEST_BATCHES_SCRIPT} ${base}_properties.cmake)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${target}> -DWORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
              -DCTEST_FILE=${base}_tests.cmake -DPER_CASE=${arg_PER_CASE}
              -DPROPERTIES_FILE=${base}_properties.cmake -P ${TPMPEI_GTEST_BATCHES_SCRIPT}
      BYPRODUCTS ${base}_tests.cmake VERBATIM)
    file(WRITE ${base}_include.cmake "if(EXISTS [==[${base}_tests.cmake]==])\n"
                                     "  include([==[${base}_tests.cmake]==])\n"
                                     "else()\n"
                                     "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
                                     "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
  endfunction()
  return()
endif()

cmake_minimum_required(VERSION 3.25)  # list operations keep empty values

# A CMake argument in brackets that its text cannot close.
function(bracket text out)
  set(equals "=")
  while(text MATCHES "]${equals}]")
    string(APPEND equals "=")
  endwhile()
  set(${out} "[${equals}[${text}]${equals}]" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests WORKING_DIRECTORY ${WORKING_DIR} TIMEOUT 60
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

# The properties every test gets, and the cost of one case in hundredths of
# a second (given in seconds, to two places; cases without a cost of their
# own: some hundredths each).
include(${PROPERTIES_FILE})
set(properties "${PROPERTIES}")
set(case_cost "")
set(case_hundredths 5)
list(FIND properties COST at)
if(at GREATER_EQUAL 0)
  math(EXPR value_at "${at} + 1")
  list(GET properties ${value_at} case_cost)
  list(REMOVE_AT properties ${value_at} ${at})
  if(NOT case_cost MATCHES "^([0-9]+)(\\.([0-9])([0-9]?))?$")
    message(FATAL_ERROR "COST ${case_cost}: seconds, to two places")
  endif()
  set(tenths "${CMAKE_MATCH_3}")
  set(rest "${CMAKE_MATCH_4}")
  math(EXPR case_hundredths "${CMAKE_MATCH_1} * 100 + 0${tenths} * 10 + 0${rest}")
endif()
# seconds(<hundredths> <out>): hundredths of a second as seconds.
function(seconds hundredths out)
  math(EXPR whole "${hundredths} / 100")
  math(EXPR part "${hundredths} % 100")
  if(part LESS 10)
    set(part "0${part}")
  endif()
  set(${out} "${whole}.${part}" PARENT_SCOPE)
endfunction()
set(quoted_properties "")
foreach(item IN LISTS properties)
  bracket("${item}" item)
  string(APPEND quoted_properties " ${item}")
endforeach()
bracket("${EXECUTABLE}" executable)
bracket("${WORKING_DIR}" working_dir)
set(common "WORKING_DIRECTORY ${working_dir}${quoted_properties}")

# The listing: a suite's line ("Suite." or "Prefix/Suite.  # TypeParam = T"),
# then its cases indented ("  Case" or "  Case/Value  # GetParam() = V").
# Square brackets and semicolons in the listing stand in for themselves.
string(REPLACE "[" "<open>" listing "${listing}")
string(REPLACE "]" "<close>" listing "${listing}")
string(REPLACE ";" "<semicolon>" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line ${lines})
  if(line MATCHES "^Running main")
    continue()
  elseif(line MATCHES "^  ([^ ]+)")
    set(case "${CMAKE_MATCH_1}")
    list(APPEND cases_${suite} "${case}")
  elseif(line MATCHES "^([^ ]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} "")
  endif()
endforeach()

macro(unescape var)
  string(REPLACE "<open>" "[" ${var} "${${var}}")
  string(REPLACE "<close>" "]" ${var} "${${var}}")
  string(REPLACE "<semicolon>" "\;" ${var} "${${var}}")
endmacro()

# A suite's test runs its cases that are not disabled (DISABLED_ in the
# suite's or the case's name: tools run by hand); a suite of disabled cases
# alone, and each disabled case, is registered disabled.
set(per_case "")
set(per_suite "")
foreach(suite ${suites})
  set(count 0)
  set(suite_cases "")
  foreach(case ${cases_${suite}})
    set(full "${suite}.${case}")
    unescape(full)
    bracket("${full}" test)
    bracket("--gtest_filter=${full}" filter)
    string(APPEND suite_cases "  add_test(${test} ${executable} ${filter} --gtest_also_run_disabled_tests)\n")
    string(APPEND suite_cases "  set_tests_properties(${test} PROPERTIES ${common} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
    if(case_cost)
      string(APPEND suite_cases " COST ${case_cost}")
    endif()
    if(suite MATCHES "^DISABLED_" OR case MATCHES "^DISABLED_")
      string(APPEND suite_cases " DISABLED TRUE")
    else()
      math(EXPR count "${count} + 1")
    endif()
    string(APPEND suite_cases ")\n")
  endforeach()
  string(APPEND per_case "${suite_cases}")

  set(name "${suite}")
  unescape(name)
  bracket("${name}" test)
  bracket("--gtest_filter=${name}.*" filter)
  if(PER_CASE_SUITES AND name MATCHES "${PER_CASE_SUITES}")
    string(APPEND per_suite "${suite_cases}")
    continue()
  endif()
  string(APPEND per_suite "  add_test(${test} ${executable} ${filter})\n")
  string(APPEND per_suite "  set_tests_properties(${test} PROPERTIES ${common}")
  if(count EQUAL 0)
    string(APPEND per_suite " DISABLED TRUE")
  else()
    math(EXPR hundredths "${case_hundredths} * ${count}")
    seconds(${hundredths} cost)
    string(APPEND per_suite " COST ${cost}")
  endif()
  string(APPEND per_suite ")\n")
endforeach()

if(PER_CASE)
  file(WRITE ${CTEST_FILE} "${per_case}")
else()
  file(WRITE ${CTEST_FILE} "if(\"\$ENV{TPMPEI_TEST_CASES}\" STREQUAL \"\")\n${per_suite}else()\n${per_case}endif()\n")
endif()
