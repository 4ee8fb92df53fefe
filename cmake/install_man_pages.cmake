# Runs at install time (install(CODE) in packaging.cmake sets the KW_MAN_*
# variables): writes the manual pages with the version and the click's place
# under the prefix being installed into, so `cmake --install --prefix /opt/kw`
# and the Debian package (/usr) each name their own kick.mp3; then installs
# them gzip-compressed, as man and lintian expect.
#
# The pages in the source tree are read as they are (`man ./man/knockwright.1`
# in a clone): their first lines define the roff strings Kv, the version, and
# Kc, the click's directory, with values for that reader ("(source tree)" and
# "data"). Here those lines go, and the installed values take the strings'
# places.
#
# Inputs: KW_MAN_PAGES (templates), KW_MAN_WORK_DIR, KW_VERSION,
# KW_DATADIR and KW_MANDIR (relative to the prefix, or absolute).
cmake_policy(VERSION 3.25)

foreach(kw_dir_var KW_DATADIR KW_MANDIR)
  if(IS_ABSOLUTE "${${kw_dir_var}}")
    set(${kw_dir_var}_FULL "${${kw_dir_var}}")
  else()
    set(${kw_dir_var}_FULL "${CMAKE_INSTALL_PREFIX}/${${kw_dir_var}}")
  endif()
endforeach()
set(kw_click_dir "${KW_DATADIR_FULL}/knockwright")

find_program(KW_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY "${KW_MAN_WORK_DIR}")
set(kw_compressed "")
foreach(kw_template IN LISTS KW_MAN_PAGES)
  get_filename_component(kw_name "${kw_template}" NAME)
  file(READ "${kw_template}" kw_text)
  foreach(kw_string Kv Kc)
    if(kw_text MATCHES "^\\.ds ${kw_string} [^\n]*\n")
      string(LENGTH "${CMAKE_MATCH_0}" kw_length)
      string(SUBSTRING "${kw_text}" ${kw_length} -1 kw_text)
    endif()
  endforeach()
  string(REPLACE "\\*(Kv" "${KW_VERSION}" kw_text "${kw_text}")
  # roff takes a hyphen in a path as a minus sign unless escaped.
  string(REPLACE "-" "\\-" kw_click_dir_roff "${kw_click_dir}")
  string(REPLACE "\\*(Kc" "${kw_click_dir_roff}" kw_text "${kw_text}")
  if(kw_text MATCHES "\\\\\\*\\(K")
    message(FATAL_ERROR "${kw_template} uses a string that is not filled in: ${CMAKE_MATCH_0}")
  endif()
  file(WRITE "${KW_MAN_WORK_DIR}/${kw_name}" "${kw_text}")
  # -n leaves the name and time out of the header: the same page gives the
  # same bytes.
  execute_process(COMMAND "${KW_GZIP}" -9 -n -f "${KW_MAN_WORK_DIR}/${kw_name}"
                  RESULT_VARIABLE kw_status)
  if(NOT kw_status EQUAL 0)
    message(FATAL_ERROR "gzip ${KW_MAN_WORK_DIR}/${kw_name} failed: ${kw_status}")
  endif()
  list(APPEND kw_compressed "${KW_MAN_WORK_DIR}/${kw_name}.gz")
endforeach()

file(INSTALL DESTINATION "${KW_MANDIR_FULL}/man1" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
     GROUP_READ WORLD_READ FILES ${kw_compressed})
