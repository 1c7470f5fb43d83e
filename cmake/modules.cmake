# One static library per module of the code base; its sources are the files matching GLOBS, so
# adding a file to a module needs no edit here.
function(pvl_module name)
  cmake_parse_arguments(M "" "" "GLOBS;DEPS" ${ARGN})
  list(TRANSFORM M_GLOBS PREPEND "${PROJECT_SOURCE_DIR}/")
  file(GLOB srcs CONFIGURE_DEPENDS ${M_GLOBS})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
                                              ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} ${scope} ${M_DEPS})
endfunction()

# One test executable per module, from the test files matching GLOBS; GoogleTest cases are
# registered with CTest one by one.
function(pvl_test name)
  cmake_parse_arguments(T "" "" "GLOBS;DEPS" ${ARGN})
  list(TRANSFORM T_GLOBS PREPEND "${PROJECT_SOURCE_DIR}/")
  file(GLOB srcs CONFIGURE_DEPENDS ${T_GLOBS})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(
    ${name} PRIVATE PVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                    PVL_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
                    PVL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)
  # The GoogleTest programs, which the sanitizer builds build alone (target pvl_unit_tests).
  set_property(GLOBAL APPEND PROPERTY PVL_UNIT_TESTS ${name})
endfunction()
