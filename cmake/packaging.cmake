# Installing and packaging: the client, the demo server, their manual pages and
# the bundled click, in the GNUInstallDirs places, and a Debian package of them.
# Included at the end of the top-level CMakeLists.txt, once every target exists.
include(GNUInstallDirs)

install(TARGETS knockwright RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET knockwright-demo-server) # not on Windows
  install(TARGETS knockwright-demo-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/man/knockwright.1
              ${PROJECT_SOURCE_DIR}/man/knockwright-demo-server.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The client reads kick.mp3 from its working directory; users copy this one
# next to where they run it.
install(FILES ${PROJECT_SOURCE_DIR}/data/kick.mp3
        DESTINATION ${CMAKE_INSTALL_DATADIR}/knockwright)

set(CPACK_PACKAGE_NAME knockwright)
set(CPACK_PACKAGE_VENDOR "Knockwright developers")
set(KNOCKWRIGHT_MAINTAINER "Knockwright developers <knockwright@localhost>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_PACKAGE_CONTACT "${KNOCKWRIGHT_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network-driven metronome client for musicians")
set(CPACK_PACKAGE_DESCRIPTION
    "Knockwright finds its server on the local network by broadcast, joins it\n"
    "and plays a click at the tempo the server sets, shows the server's text\n"
    "and sends typed lines back. Includes knockwright-demo-server, a small\n"
    "server for trying the client out, and the bundled click kick.mp3.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps names the exact libraries the binaries link (libsdl2-2.0-0,
# libmpg123-0, libstdc++6, libc6); without it the list below stands in.
find_program(KW_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KW_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsdl2-2.0-0, libmpg123-0, libstdc++6, libc6")
endif()

include(CPack)
