cmake_policy(SET CMP0057 NEW)
# Fails when a file of FOLDER includes a project header of a folder not in
# ALLOWED (see arrows.cmake). System and library headers (<...>) are not
# looked at.
set(bad "")
foreach(file IN LISTS FILES)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" header "${line}")
    get_filename_component(folder ${header} DIRECTORY)
    if(folder STREQUAL "")
      continue() # a header beside the file
    endif()
    if(NOT folder IN_LIST ALLOWED)
      string(APPEND bad "  ${file}: ${header}\n")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "src/${FOLDER} may include only from ${ALLOWED}; these include past it:\n${bad}")
endif()
file(TOUCH ${STAMP})
