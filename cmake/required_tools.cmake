# Parts of the build and of the suite that need a tool or a package beyond
# the compiler. Under CI=true (as CI runs .ci/run) a missing one fails the
# configuration, so a green run has built and run everything; elsewhere one
# line says what is skipped and the rest goes on.
#
# tpmpei_require(<result> "<what needs them>" <variable> <name> [<variable> <name>]...)
#   <variable> holds a find result: a program or file path (missing when
#   unset, NOTFOUND or not there) or a *_FOUND flag; <name> is what a reader
#   installs. <result> is set TRUE when everything is there.
function(tpmpei_require result what)
  set(missing)
  while(ARGN)
    list(POP_FRONT ARGN variable name)
    set(value "${${variable}}")
    if(NOT value OR (IS_ABSOLUTE "${value}" AND NOT EXISTS "${value}"))
      list(APPEND missing ${name})
    endif()
  endwhile()
  if(NOT missing)
    set(${result} TRUE PARENT_SCOPE)
    return()
  endif()
  list(JOIN missing ", " names)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "CI=true and ${what} cannot be built or run: missing ${names}")
  endif()
  message(NOTICE "skipped: ${what} (missing ${names})")
  set(${result} FALSE PARENT_SCOPE)
endfunction()
