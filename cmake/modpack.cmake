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

# Writes the launcher files in a loop for the kill test of tests/modpack/fabric_profile_test.cpp,
# which finds it in the build folder. Linked only against what it uses, so that it starts quickly.
if(PVL_BUILD_TESTS)
  add_executable(pvl_launcher_files_driver tests/modpack/launcher_files_driver.cpp)
  target_include_directories(pvl_launcher_files_driver PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(pvl_launcher_files_driver PRIVATE play_veskor_launcher_lib)
  target_link_options(pvl_launcher_files_driver PRIVATE -Wl,--as-needed)
  # Repairs a pack install in a loop for the kill test of tests/modpack/download_test.cpp.
  add_executable(pvl_pack_files_driver tests/modpack/pack_files_driver.cpp)
  target_link_libraries(pvl_pack_files_driver PRIVATE play_veskor_launcher_lib)
  target_link_options(pvl_pack_files_driver PRIVATE -Wl,--as-needed)
endif()
