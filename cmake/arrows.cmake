# One static library per source folder, and the arrows between the folders:
# a folder's files may include headers of their own folder (and its platform
# subfolders) and of the folders it is declared to use, and what those use in
# turn. The check runs at every build of the library, so a header included
# against the arrows fails the build, naming the line that does.

# kw_folder_library(NAME FOLDER <dir under src> [INTERFACE] SOURCES ... USES <libraries>...)
function(kw_folder_library name)
  cmake_parse_arguments(ARG "INTERFACE" "FOLDER" "SOURCES;USES" ${ARGN})
  set(allowed ${ARG_FOLDER} ${ARG_FOLDER}/posix ${ARG_FOLDER}/windows)
  foreach(used IN LISTS ARG_USES)
    get_property(folders GLOBAL PROPERTY KW_FOLDERS_OF_${used})
    list(APPEND allowed ${folders})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  # What a library that uses this one may include through it.
  set_property(GLOBAL PROPERTY KW_FOLDERS_OF_${name} ${allowed})

  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER}/*.hpp
                                      ${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER}/posix/*.hpp
                                      ${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER}/windows/*.hpp)
  set(files ${headers})
  foreach(source IN LISTS ARG_SOURCES)
    list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_USES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_USES})
  endif()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.arrows)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DFOLDER=${ARG_FOLDER}" "-DALLOWED=${allowed}" "-DFILES=${files}"
            "-DSTAMP=${stamp}" -P ${PROJECT_SOURCE_DIR}/cmake/check_arrows.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/check_arrows.cmake
    COMMENT "Checking what src/${ARG_FOLDER} includes"
    VERBATIM)
  add_custom_target(${name}_arrows DEPENDS ${stamp})
  add_dependencies(${name} ${name}_arrows)
endfunction()

# Several folder libraries under one name, for code outside src/ (the tools,
# the tests) that uses them all.
function(kw_umbrella_library name)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${ARGN})
  set(allowed "")
  foreach(used IN LISTS ARGN)
    get_property(folders GLOBAL PROPERTY KW_FOLDERS_OF_${used})
    list(APPEND allowed ${folders})
  endforeach()
  set_property(GLOBAL PROPERTY KW_FOLDERS_OF_${name} ${allowed})
endfunction()
