# The layering rule, for one folder's files: a file includes only from its
# own folder, the folders its folder declares, and the shared headers every
# folder may use. Included by the build's checks (check_module_code.cmake
# for the module's folders, check_folder_includes.cmake for the others).
#
# An include is resolved as the compiler finds it: a quoted one next to the
# including file first, then from the repository's top and from include/;
# a name found in none of them is a system or package header and no concern
# here. The resolved path counts, however it is written, so an include
# through ".." is judged by the folder it reaches, and one that leaves the
# repository is refused.
#
# Expects: SOURCE_DIR, UNIT (the folder checked: a top-level folder, or
# tests/<name>), USES, SHARED (path prefixes), MODULE_FOLDERS, PUBLIC_HEADERS,
# INSIDE (TRUE: the module folders' internal headers may be included too),
# FILES (relative to SOURCE_DIR). Appends FILE:LINE: messages to `findings`.

# The folder a repository path belongs to: its top-level folder, or under
# tests/ the test folder.
function(tpmpei_unit_of path out)
  string(REPLACE "/" ";" parts "${path}")
  list(GET parts 0 top)
  list(LENGTH parts count)
  if(top STREQUAL "tests" AND count GREATER 2)
    list(GET parts 1 second)
    set(top "tests/${second}")
  endif()
  set(${out} "${top}" PARENT_SCOPE)
endfunction()

set(allowed ${UNIT} ${USES})
list(JOIN USES ", " uses_text)
if(uses_text STREQUAL "")
  set(may "may include nothing outside it but ${SHARED}")
else()
  set(may "may include only from ${uses_text} (and ${SHARED})")
endif()
foreach(file ${FILES})
  get_filename_component(file_dir ${SOURCE_DIR}/${file} DIRECTORY)
  # UTF-8: file(STRINGS) ends a line at any other byte beyond ASCII (a "µ"
  # in a comment), which would put every later finding on the wrong line.
  file(STRINGS ${SOURCE_DIR}/${file} include_lines ENCODING UTF-8 REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  file(STRINGS ${SOURCE_DIR}/${file} all_lines ENCODING UTF-8)
  if(NOT include_lines)
    continue()
  endif()
  set(number 0)
  foreach(line IN LISTS all_lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(quoted FALSE)
    if(CMAKE_MATCH_1 STREQUAL "\"")
      set(quoted TRUE)
    endif()
    set(included ${CMAKE_MATCH_2})
    set(resolved "")
    set(candidates)
    if(quoted)
      list(APPEND candidates ${file_dir}/${included})
    endif()
    list(APPEND candidates ${SOURCE_DIR}/${included} ${SOURCE_DIR}/include/${included})
    foreach(candidate ${candidates})
      if(resolved STREQUAL "" AND EXISTS ${candidate} AND NOT IS_DIRECTORY ${candidate})
        cmake_path(NORMAL_PATH candidate OUTPUT_VARIABLE resolved)
      endif()
    endforeach()
    if(resolved STREQUAL "")
      continue()  # a system or package header
    endif()
    cmake_path(IS_PREFIX SOURCE_DIR "${resolved}" NORMALIZE inside_repository)
    if(NOT inside_repository)
      list(APPEND findings "${file}:${number}: includes ${included}, which is outside the repository")
      continue()
    endif()
    file(RELATIVE_PATH target ${SOURCE_DIR} ${resolved})
    set(shown ${included})
    if(NOT target STREQUAL included AND NOT target STREQUAL "include/${included}")
      set(shown "${included} (${target})")
    endif()
    set(shared_ok FALSE)
    foreach(shared ${SHARED})
      string(FIND "${target}" "${shared}/" at)
      if(at EQUAL 0)
        set(shared_ok TRUE)
      endif()
    endforeach()
    if(shared_ok)
      continue()
    endif()
    tpmpei_unit_of(${target} target_unit)
    if(NOT target_unit IN_LIST allowed)
      list(APPEND findings "${file}:${number}: includes ${shown}, but ${UNIT}/ ${may}")
    elseif(target_unit IN_LIST MODULE_FOLDERS AND NOT target_unit STREQUAL UNIT AND NOT INSIDE
           AND NOT target IN_LIST PUBLIC_HEADERS)
      list(APPEND findings "${file}:${number}: includes ${shown}, which is internal to ${target_unit}/")
    endif()
  endforeach()
endforeach()
