# Cross-building for 64-bit Windows with Debian's mingw-w64 compilers.
#
#   cmake -S . -B build-win -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DKW_WINDOWS_PREFIXES="$HOME/.cache/knockwright-win/sdl2-...;..."
#
# KW_WINDOWS_PREFIXES lists the install prefixes of the Windows builds of
# SDL2, libmpg123 and GoogleTest (tools/build-windows-deps.sh prints it).
#
# The posix-thread flavour of the compiler is the one whose libstdc++ has
# std::thread, std::mutex and the atomic waits; the win32 flavour of GCC 12 has
# none of them. Everything is linked statically, so knockwright.exe needs no DLL
# beside it (not even libwinpthread-1.dll).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KW_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KW_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KW_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KW_MINGW_TRIPLET}-windres)

if(NOT CMAKE_CXX_STANDARD)
  set(CMAKE_CXX_STANDARD 23)
endif()

# Toolchain files run again in try_compile projects: hand the prefixes on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KW_WINDOWS_PREFIXES)

set(CMAKE_FIND_ROOT_PATH /usr/${KW_MINGW_TRIPLET} ${KW_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${KW_WINDOWS_PREFIXES})

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# pkg-config must see the Windows libraries only, never the host's, and with
# the libraries that a static link of them needs.
# The list is never empty (CMake would unset an empty variable, and pkg-config
# would fall back to the host's libraries): the mingw-w64 root comes first.
set(_kw_pkg_dirs /usr/${KW_MINGW_TRIPLET}/lib/pkgconfig)
foreach(_kw_prefix IN LISTS KW_WINDOWS_PREFIXES)
  list(APPEND _kw_pkg_dirs ${_kw_prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" _kw_pkg_dirs "${_kw_pkg_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_kw_pkg_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# Programs built here run under Wine when CMake or CTest needs to run them.
find_program(KW_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KW_WINE})
endif()
