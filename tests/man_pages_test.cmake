# The manual pages as a newcomer reads them in a clone and as an install
# writes them. Inputs: KW_SOURCE_DIR, KW_WORK_DIR, KW_VERSION.
cmake_policy(VERSION 3.25)

set(kw_pages "${KW_SOURCE_DIR}/man/knockwright.1;${KW_SOURCE_DIR}/man/knockwright-demo-server.1")

# In the clone: no placeholder a reader would see, and every string the page
# uses defined at its top with a value for that reader.
foreach(kw_page IN LISTS kw_pages)
  file(READ "${kw_page}" kw_text)
  if(kw_text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${kw_page} shows the placeholder ${CMAKE_MATCH_0}")
  endif()
  string(REGEX MATCHALL "\\\\\\*\\(..?" kw_used "${kw_text}")
  list(REMOVE_DUPLICATES kw_used)
  foreach(kw_use IN LISTS kw_used)
    string(SUBSTRING "${kw_use}" 3 -1 kw_name)
    if(NOT kw_text MATCHES "(^|\n)\\.ds ${kw_name} [^\n]+\n")
      message(FATAL_ERROR "${kw_page} uses the string ${kw_name} without defining it")
    endif()
  endforeach()
endforeach()

# Installed: the version and the click's place under the prefix filled in.
set(kw_prefix "${KW_WORK_DIR}/prefix-with-a-hyphen")
file(REMOVE_RECURSE "${KW_WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DCMAKE_INSTALL_PREFIX=${kw_prefix}" "-DKW_MAN_PAGES=${kw_pages}"
          "-DKW_MAN_WORK_DIR=${KW_WORK_DIR}/pages" "-DKW_VERSION=${KW_VERSION}"
          -DKW_DATADIR=share -DKW_MANDIR=share/man
          -P "${KW_SOURCE_DIR}/cmake/install_man_pages.cmake"
  RESULT_VARIABLE kw_status OUTPUT_QUIET)
if(NOT kw_status EQUAL 0)
  message(FATAL_ERROR "installing the manual pages failed: ${kw_status}")
endif()
string(REPLACE "-" "\\-" kw_click "${kw_prefix}/share/knockwright/kick.mp3")
foreach(kw_name knockwright knockwright-demo-server)
  execute_process(COMMAND gzip -dc "${kw_prefix}/share/man/man1/${kw_name}.1.gz"
                  OUTPUT_VARIABLE kw_text RESULT_VARIABLE kw_status)
  if(NOT kw_status EQUAL 0)
    message(FATAL_ERROR "${kw_name}.1.gz was not installed")
  endif()
  string(TOUPPER "${kw_name}" kw_title)
  if(NOT kw_text MATCHES "^\\.TH ${kw_title} 1 \"[0-9]+\" \"Knockwright ${KW_VERSION}\"")
    message(FATAL_ERROR "the installed ${kw_name}.1 does not begin with its title and version")
  endif()
  if(kw_text MATCHES "\\\\\\*\\(" OR kw_text MATCHES "\n\\.ds ")
    message(FATAL_ERROR "the installed ${kw_name}.1 keeps a string of the source tree's")
  endif()
endforeach()
execute_process(COMMAND gzip -dc "${kw_prefix}/share/man/man1/knockwright.1.gz"
                OUTPUT_VARIABLE kw_text)
string(FIND "${kw_text}" "${kw_click}" kw_at)
if(kw_at EQUAL -1)
  message(FATAL_ERROR "the installed knockwright.1 does not name ${kw_click}")
endif()
