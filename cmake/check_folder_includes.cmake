cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
# The layering of a folder outside the module (include_rules.cmake),
# checked on its files: each includes only from its own folder, the folders
# it declares in the top-level CMakeLists.txt and the shared headers; the
# module folders' internal headers only where INSIDE is set. Every finding
# is printed as FILE:LINE: message; any finding fails.
#
# cmake -DSOURCE_DIR=<repository> -DUNIT=<folder> -DUSES=<folders> -DSHARED=<paths>
#       -DMODULE_FOLDERS=<folders> -DPUBLIC_HEADERS=<files> -DINSIDE=<ON|OFF> -DFILES=<files>
#       [-DSTAMP=<file>] -P check_folder_includes.cmake
# Lists are separated by commas; files are given relative to SOURCE_DIR.
foreach(list USES SHARED MODULE_FOLDERS PUBLIC_HEADERS FILES)
  string(REPLACE "," ";" ${list} "${${list}}")
endforeach()

set(findings)
include(${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake)

if(findings)
  list(JOIN findings "\n" report)
  message(FATAL_ERROR "layering broken in ${UNIT}/:\n${report}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
