# Installing and packaging. Included at the end of the top-level
# CMakeLists.txt, once every target exists.
#
# Linux: the client, the demo server, their manual pages, the bundled click and
# the copyright and changelog in the GNUInstallDirs places, and a Debian
# package of them (cpack -G DEB, or the "package" presets).
# Windows: a release archive (ZIP) holding knockwright.exe, the click, a
# README.txt for Windows users, the licence and the third-party notices.
#
# The version is project(VERSION) alone: --version, the package, the manual
# pages, the changelog's newest entry and the Windows README.txt take it from
# there. A release with news of its own adds an entry above the newest one of
# packaging/deb/changelog.in, moving @PROJECT_VERSION@ up to it and writing
# the previous version in its place.
include(GNUInstallDirs)

set(KW_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(CPACK_PACKAGE_NAME knockwright)
set(CPACK_PACKAGE_VENDOR "The Knockwright authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network-driven metronome client for musicians")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Making a package builds "all" first: with the tests off (the "package"
# presets) that is what is installed and nothing more.

if(WIN32)
  # One folder a user unpacks and runs from: the client finds kick.mp3 in its
  # working directory, so the click sits beside the exe.
  install(TARGETS knockwright RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/data/kick.mp3 DESTINATION .)
  # Text files with CR LF, for every Windows editor.
  set(kw_windows_texts
      "${KW_PACKAGING_DIR}/windows/README.txt.in=README.txt"
      "${PROJECT_SOURCE_DIR}/LICENSE=LICENSE.txt"
      "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt=THIRD-PARTY-NOTICES.txt"
      "${PROJECT_SOURCE_DIR}/NOTICES/LGPL-2.1.txt=LGPL-2.1.txt")
  foreach(kw_pair IN LISTS kw_windows_texts)
    string(REPLACE "=" ";" kw_pair "${kw_pair}")
    list(GET kw_pair 0 kw_from)
    list(GET kw_pair 1 kw_to)
    configure_file("${kw_from}" "${PROJECT_BINARY_DIR}/windows-archive/${kw_to}" @ONLY
                   NEWLINE_STYLE CRLF)
    install(FILES "${PROJECT_BINARY_DIR}/windows-archive/${kw_to}" DESTINATION .)
  endforeach()

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME knockwright-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

install(TARGETS knockwright RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET knockwright-demo-server)
  install(TARGETS knockwright-demo-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The client reads kick.mp3 from its working directory; users copy this one
# next to where they run it (or name it with --click).
install(FILES ${PROJECT_SOURCE_DIR}/data/kick.mp3
        DESTINATION ${CMAKE_INSTALL_DATADIR}/knockwright)

# Manual pages: made at install time, since the click's place they name
# depends on the prefix given to `cmake --install` (or /usr in the package).
set(kw_man_pages ${PROJECT_SOURCE_DIR}/man/knockwright.1)
if(TARGET knockwright-demo-server)
  list(APPEND kw_man_pages ${PROJECT_SOURCE_DIR}/man/knockwright-demo-server.1)
endif()
install(CODE "
  set(KW_MAN_PAGES \"${kw_man_pages}\")
  set(KW_MAN_WORK_DIR \"${PROJECT_BINARY_DIR}/man-pages\")
  set(KW_VERSION \"${PROJECT_VERSION}\")
  set(KW_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(KW_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_man_pages.cmake\")
")

# The maintainer named in the package and its changelog. A package built
# elsewhere names its own (-DKNOCKWRIGHT_MAINTAINER="Name <address>").
set(KNOCKWRIGHT_MAINTAINER
    "The Knockwright authors <maintainers@users.noreply.c-seed-614e886c.example>"
    CACHE STRING "Maintainer named in the Debian package, as \"Name <address>\"")
if(NOT KNOCKWRIGHT_MAINTAINER MATCHES "^[^<>]+ <([^<>@ ]+@[^<>@ ]+)>$")
  message(FATAL_ERROR "KNOCKWRIGHT_MAINTAINER must read \"Name <address>\", not "
                      "\"${KNOCKWRIGHT_MAINTAINER}\"")
endif()
set(KW_MAINTAINER "${KNOCKWRIGHT_MAINTAINER}")
set(KW_MAINTAINER_EMAIL "${CMAKE_MATCH_1}")

# Debian's documentation: the machine-readable copyright and the changelog,
# compressed as policy asks (gzip -n: the same bytes on every build).
configure_file(${KW_PACKAGING_DIR}/deb/copyright ${PROJECT_BINARY_DIR}/deb/copyright @ONLY)
configure_file(${KW_PACKAGING_DIR}/deb/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog @ONLY)
find_program(KW_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/deb/changelog.gz
  COMMAND ${KW_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/deb/changelog >
          ${PROJECT_BINARY_DIR}/deb/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog
  VERBATIM)
add_custom_target(knockwright_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/deb/copyright ${PROJECT_BINARY_DIR}/deb/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "${KW_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KW_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION
    "Knockwright finds its server on the local network by broadcast, joins it\n"
    "and plays a click at the tempo the server sets, shows the server's text\n"
    "and sends typed lines back. Includes knockwright-demo-server, a small\n"
    "server for trying the client out, and the bundled click kick.mp3.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps names the libraries the binaries really link (libsdl2-2.0-0,
# libmpg123-0, libpulse0, libpipewire-0.3-0, libjack-jackd2-0 or another
# package that provides libjack-0.125, libsamplerate0,
# libstdc++6, libc6, libgcc-s1) with their lowest versions. libjack is linked,
# not loaded at run time, like the other sound libraries: it is small, loading
# it starts nothing (a client that finds no server is refused, never started
# one), and a machine without JACK simply has no server to find.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The install rules above write into the prefix given at install time (the
# manual pages name it), so the package installs with DESTDIR into /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

include(CPack)
