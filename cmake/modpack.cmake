# The pack manifest compiled into the program (the file named by PVL_BUNDLED_MANIFEST), and the
# driver of the pack benchmarks.

if(NOT EXISTS "${PVL_BUNDLED_MANIFEST}")
  message(FATAL_ERROR "PVL_BUNDLED_MANIFEST names no file: ${PVL_BUNDLED_MANIFEST}")
endif()
configure_file(cmake/quenrik_manifest.S.in ${PVL_EMBED_DIR}/quenrik_manifest.S @ONLY)
target_sources(pvl_embedded_assets PRIVATE ${PVL_EMBED_DIR}/quenrik_manifest.S)
# A changed manifest file rebuilds the object without a new configure run.
set_source_files_properties(${PVL_EMBED_DIR}/quenrik_manifest.S PROPERTIES OBJECT_DEPENDS
                                                                          ${PVL_BUNDLED_MANIFEST})

# Built only on request, by bench/modpack_check.py and bench/repair.py.
add_executable(pvl_modpack_bench EXCLUDE_FROM_ALL bench/modpack_bench.cpp)
target_link_libraries(pvl_modpack_bench PRIVATE play_veskor_launcher_lib)

# A program that a pack test runs as a process of its own and finds in the build folder. Linked
# only against what it uses, so that it starts quickly.
function(pvl_pack_test_driver name)
  add_executable(pvl_${name}_driver tests/modpack/${name}_driver.cpp)
  target_include_directories(pvl_${name}_driver PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(pvl_${name}_driver PRIVATE play_veskor_launcher_lib)
  target_link_options(pvl_${name}_driver PRIVATE -Wl,--as-needed)
endfunction()

if(PVL_BUILD_TESTS)
  # Writes the launcher files in a loop, for the kill test of tests/modpack/fabric_profile_test.cpp.
  pvl_pack_test_driver(launcher_files)
  # Repairs once, for the test of two windows repairing at once in tests/modpack/repair_test.cpp.
  pvl_pack_test_driver(repair_once)
  # Repairs a pack install in a loop, for the kill test of tests/modpack/download_test.cpp.
  pvl_pack_test_driver(pack_files)
  # flock needing write access for an exclusive lock, as on NFS, for tests/modpack/repair_test.cpp.
  add_library(pvl_flock_needs_write MODULE tests/modpack/flock_needs_write.c)
  set_target_properties(pvl_flock_needs_write PROPERTIES PREFIX "")
  target_link_libraries(pvl_flock_needs_write PRIVATE ${CMAKE_DL_LIBS})
endif()
