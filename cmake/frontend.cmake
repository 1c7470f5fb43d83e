# The page is built with Vite into the build tree; every built file is then compressed with
# brotli and linked into the executable through the assembler's .incbin, so that no giant C
# array has to be compiled.
set(PVL_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(PVL_DIST_DIR ${PROJECT_BINARY_DIR}/dist CACHE PATH "Where the page's build puts its files")
set(PVL_EMBED_DIR ${PROJECT_BINARY_DIR}/embedded)

file(GLOB_RECURSE _pvl_page_inputs CONFIGURE_DEPENDS ${PVL_FRONTEND_DIR}/src/*
     ${PVL_FRONTEND_DIR}/public/*)
list(APPEND _pvl_page_inputs ${PVL_FRONTEND_DIR}/index.html ${PVL_FRONTEND_DIR}/vite.config.js
     ${PVL_FRONTEND_DIR}/package.json ${PVL_FRONTEND_DIR}/package-lock.json)
list(FILTER _pvl_page_inputs EXCLUDE REGEX "\\.test\\.[jt]sx?$|/src/test/")

find_program(PVL_NPM npm REQUIRED)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/dist.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PVL_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -E env ${PVL_PAGE_ENV} PVL_DIST_DIR=${PVL_DIST_DIR}
          ${PVL_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/dist.stamp
  WORKING_DIRECTORY ${PVL_FRONTEND_DIR}
  DEPENDS ${_pvl_page_inputs}
  COMMENT "Building the page"
  VERBATIM)

add_executable(pvl_embed_tool tools/embed_assets.cpp)
target_link_libraries(pvl_embed_tool PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

add_custom_command(
  OUTPUT ${PVL_EMBED_DIR}/embedded_assets.S ${PVL_EMBED_DIR}/embedded_assets_table.cpp
  COMMAND pvl_embed_tool ${PVL_DIST_DIR} ${PVL_EMBED_DIR}
  DEPENDS pvl_embed_tool ${PROJECT_BINARY_DIR}/dist.stamp
  COMMENT "Compressing and embedding the page's files"
  VERBATIM)

# The window's icons, one per packaged size up to 256 pixels (src/app/app_context.cpp lists them).
set(_pvl_icon_sources)
foreach(PVL_WINDOW_ICON_SIZE 32 64 128 256)
  set(PVL_WINDOW_ICON ${PROJECT_SOURCE_DIR}/icons/${PVL_WINDOW_ICON_SIZE}x${PVL_WINDOW_ICON_SIZE}.rgba)
  set(_pvl_icon_source ${PVL_EMBED_DIR}/window_icon_${PVL_WINDOW_ICON_SIZE}.S)
  configure_file(cmake/window_icon.S.in ${_pvl_icon_source} @ONLY)
  set_source_files_properties(${_pvl_icon_source} PROPERTIES OBJECT_DEPENDS ${PVL_WINDOW_ICON})
  list(APPEND _pvl_icon_sources ${_pvl_icon_source})
endforeach()

add_library(pvl_embedded_assets STATIC ${PVL_EMBED_DIR}/embedded_assets.S
                                       ${PVL_EMBED_DIR}/embedded_assets_table.cpp
                                       ${_pvl_icon_sources})
target_include_directories(pvl_embedded_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)
