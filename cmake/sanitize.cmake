# Sanitizer and fuzzing builds. Included by the top-level CMakeLists.txt before
# any target is made, so the flags reach every target (client, tests, tools).
#
#   -DKNOCKWRIGHT_SANITIZE=address,undefined   ASan + UBSan (build-asan)
#   -DKNOCKWRIGHT_SANITIZE=thread              TSan (build-tsan)
#   -DKNOCKWRIGHT_FUZZ=ON                      libFuzzer targets in fuzz/ (clang)

set(KNOCKWRIGHT_SANITIZE "" CACHE STRING
    "Sanitizers to build the whole tree with (-fsanitize= list), e.g. address,undefined or thread")
option(KNOCKWRIGHT_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang 16 or later)" OFF)

if(KNOCKWRIGHT_SANITIZE)
  if(KNOCKWRIGHT_SANITIZE MATCHES "thread" AND KNOCKWRIGHT_SANITIZE MATCHES "address")
    message(FATAL_ERROR "KNOCKWRIGHT_SANITIZE: thread and address cannot be combined")
  endif()
  add_compile_options(-fsanitize=${KNOCKWRIGHT_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KNOCKWRIGHT_SANITIZE})
  if(KNOCKWRIGHT_SANITIZE MATCHES "undefined")
    # A UBSan report must fail the run, not scroll past.
    add_compile_options(-fno-sanitize-recover=undefined)
    add_link_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(KNOCKWRIGHT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KNOCKWRIGHT_FUZZ needs clang (libFuzzer), e.g. -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    # std::expected in libstdc++ 12 needs conditionally trivial special
    # members (P0848), which clang implements from 16 on.
    message(FATAL_ERROR "KNOCKWRIGHT_FUZZ needs clang 16 or later for std::expected")
  endif()
  if(KNOCKWRIGHT_SANITIZE)
    message(FATAL_ERROR "KNOCKWRIGHT_FUZZ brings its own sanitizers; leave KNOCKWRIGHT_SANITIZE empty")
  endif()
  # libstdc++ 12 offers <expected> only when __cpp_concepts says 202002, which
  # clang 16..18 do not announce although they implement what it guards.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  endif()
  # Coverage for libFuzzer in every library; the fuzz targets add the
  # libFuzzer main themselves (-fsanitize=fuzzer).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
