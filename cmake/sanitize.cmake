# Instrumented builds, with clang. PVL_SANITIZE instruments everything built here (for example
# "address,undefined", or "thread"); any report ends the program, so a test or a fuzz run that
# sees one fails. PVL_FUZZ adds libFuzzer's coverage hooks everywhere and builds the targets of
# tests/fuzz.
set(PVL_SANITIZE "" CACHE STRING "Sanitizers to build with, as -fsanitize takes them")
option(PVL_FUZZ "Build the libFuzzer targets of tests/fuzz (needs clang)" OFF)

if(PVL_FUZZ AND NOT PVL_BUILD_TESTS)
  message(FATAL_ERROR "PVL_FUZZ builds its targets beside the tests: -DPVL_BUILD_TESTS=ON")
endif()
if(PVL_SANITIZE OR PVL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PVL_SANITIZE and PVL_FUZZ need clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Symbolised stacks at little cost in build time.
  add_compile_options(-gline-tables-only -fno-omit-frame-pointer)
endif()
if(PVL_SANITIZE)
  add_compile_options(-fsanitize=${PVL_SANITIZE} -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${PVL_SANITIZE})
endif()
if(PVL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()
