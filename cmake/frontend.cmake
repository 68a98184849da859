# The web front end (frontend/) and its embedding into the program.
#
#   npm ci        when package.json or package-lock.json changed, or node_modules is gone
#   npm run build into ${CMAKE_BINARY_DIR}/frontend/dist (never into the source tree)
#   orvane_embed_assets compresses every built file into a generated asset table
#   orvane_assets  static library: that table and its lookup (src/shell/assets.cpp)
#
# With ORVANE_BUILD_TESTS the front end's unit tests are the CTest test frontend_unit.

find_program(ORVANE_NPM npm REQUIRED)
find_program(ORVANE_NPX npx REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

# The updater's settings are the build's, not the program's constants.
set(ORVANE_UPDATER_ENDPOINT "" CACHE STRING "Update manifest address (https); empty: no updater")
set(ORVANE_UPDATER_PUBKEY "" CACHE STRING "Base64 of the minisign public-key file that signs updates")
# What the pages need of the build: the analytics project (no key: no usage events) and
# the page where a user downloads the program by hand.
set(ORVANE_ANALYTICS_KEY "" CACHE STRING "Analytics project key; empty: no usage events")
set(ORVANE_ANALYTICS_HOST "https://us.i.posthog.com" CACHE STRING "Analytics ingestion origin")
set(ORVANE_DOWNLOAD_PAGE "https://orvane.app/download" CACHE STRING "Download page of the program")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/lib/app_config.cpp ${CMAKE_SOURCE_DIR}/src/lib/page_settings.cpp
  APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVANE_UPDATER_ENDPOINT=\"${ORVANE_UPDATER_ENDPOINT}\""
  "ORVANE_UPDATER_PUBKEY=\"${ORVANE_UPDATER_PUBKEY}\""
  "ORVANE_ANALYTICS_KEY=\"${ORVANE_ANALYTICS_KEY}\""
  "ORVANE_ANALYTICS_HOST=\"${ORVANE_ANALYTICS_HOST}\""
  "ORVANE_DOWNLOAD_PAGE=\"${ORVANE_DOWNLOAD_PAGE}\"")

set(ORVANE_ASSET_QUALITY 11 CACHE STRING "Brotli quality of the embedded assets (0-11)")

set(_fe_src ${CMAKE_SOURCE_DIR}/frontend)
set(_fe_out ${CMAKE_BINARY_DIR}/frontend)
set(_fe_dist ${_fe_out}/dist)
file(MAKE_DIRECTORY ${_fe_out})

# The stamp lives in node_modules, so removing node_modules brings npm ci back, and every
# build folder sees the one installation.
set(_fe_installed ${_fe_src}/node_modules/.orvane-npm-ci)
add_custom_command(
  OUTPUT ${_fe_installed}
  COMMAND ${ORVANE_NPM} ci --no-audit --no-fund
  COMMAND ${CMAKE_COMMAND} -E touch ${_fe_installed}
  DEPENDS ${_fe_src}/package.json ${_fe_src}/package-lock.json
  WORKING_DIRECTORY ${_fe_src}
  COMMENT "Installing the front end's npm packages"
  VERBATIM)

file(GLOB_RECURSE _fe_inputs CONFIGURE_DEPENDS
  ${_fe_src}/src/*
  ${_fe_src}/public/*)
list(FILTER _fe_inputs EXCLUDE REGEX "\\.test\\.tsx?$|/src/test/")
set(_fe_built ${_fe_out}/build.stamp)
add_custom_command(
  OUTPUT ${_fe_built}
  COMMAND ${ORVANE_NPM} run build -- --outDir ${_fe_dist} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${_fe_built}
  DEPENDS ${_fe_installed} ${_fe_inputs}
    ${_fe_src}/index.html ${_fe_src}/pill.html ${_fe_src}/detect.html ${_fe_src}/vite.config.ts ${_fe_src}/tsconfig.json
    ${_fe_src}/package.json ${_fe_src}/package-lock.json
  WORKING_DIRECTORY ${_fe_src}
  COMMENT "Building the front end"
  VERBATIM)

add_executable(orvane_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(orvane_embed_assets PRIVATE PkgConfig::BROTLIENC)

set(_fe_table ${_fe_out}/asset_table.cpp)
add_custom_command(
  OUTPUT ${_fe_table}
  COMMAND orvane_embed_assets ${_fe_dist} ${_fe_table} ${ORVANE_ASSET_QUALITY}
  DEPENDS ${_fe_built} orvane_embed_assets
  COMMENT "Embedding the front end"
  VERBATIM)

add_library(orvane_assets STATIC ${CMAKE_SOURCE_DIR}/src/shell/assets.cpp ${_fe_table})
target_include_directories(orvane_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(orvane_assets PRIVATE -Wall -Wextra -Wpedantic)
# The table's values are single literals far longer than ISO's minimum limit.
set_source_files_properties(${_fe_table} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
target_link_libraries(orvane_assets PUBLIC PkgConfig::BROTLIDEC)

if(ORVANE_BUILD_TESTS)
  enable_testing()
  # --no: never fetch a package that is not installed.
  add_test(NAME frontend_unit
    COMMAND ${ORVANE_NPX} --no -- vitest run
    WORKING_DIRECTORY ${_fe_src})

endif()
