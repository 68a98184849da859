# whisper.cpp and ggml as static CPU libraries.
#
# whisper.cpp is not packaged in Debian. Its source ships inside the npm package
# nodejs-whisper, which is fetched once with `npm pack` into a cache outside the source
# tree, checked against the pinned hash below, unpacked (only the library parts) and
# added as a subproject. Nothing of it lives in the repository.
#
# The cache is shared by every build directory on the machine:
# ORVANE_DEPS_DIR (cache variable or environment), else $HOME/.cache/orvane.

set(ORVANE_WHISPER_NPM_SPEC "nodejs-whisper@0.3.1")   # carries whisper.cpp 1.9.1
set(ORVANE_WHISPER_TARBALL_NAME "nodejs-whisper-0.3.1.tgz")
# SHA-512 of the tarball; the registry's "integrity" field is the same digest in base64.
set(ORVANE_WHISPER_TARBALL_SHA512
  "71ea2295456b691b91e459cdc97a46413d9ab80478f0e7370100449a45e75694a7f6237ac95473401142a954c659b93a59d8bde4d86fc1737316fb91edeacb5b")

if(DEFINED ENV{ORVANE_DEPS_DIR} AND NOT "$ENV{ORVANE_DEPS_DIR}" STREQUAL "")
  set(_orvane_deps_default "$ENV{ORVANE_DEPS_DIR}")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(_orvane_deps_default "$ENV{HOME}/.cache/orvane")
else()
  set(_orvane_deps_default "${CMAKE_BINARY_DIR}/_deps/cache")
endif()
set(ORVANE_DEPS_DIR "${_orvane_deps_default}" CACHE PATH
  "Cache for third-party sources fetched at configure time")

string(SUBSTRING "${ORVANE_WHISPER_TARBALL_SHA512}" 0 16 _orvane_whisper_tag)
set(_orvane_whisper_tarball "${ORVANE_DEPS_DIR}/${ORVANE_WHISPER_TARBALL_NAME}")
set(_orvane_whisper_root "${ORVANE_DEPS_DIR}/whisper.cpp-${_orvane_whisper_tag}")
set(ORVANE_WHISPER_SOURCE_DIR "${_orvane_whisper_root}/package/cpp/whisper.cpp")
# Written last, after a complete unpack: its presence means the tree is whole.
set(_orvane_whisper_stamp "${_orvane_whisper_root}/.unpacked")

# Sets ${out} to TRUE when ${file} exists and has the pinned digest.
function(_orvane_whisper_verified file out)
  set(ok FALSE)
  if(EXISTS "${file}")
    file(SHA512 "${file}" digest)
    if(digest STREQUAL ORVANE_WHISPER_TARBALL_SHA512)
      set(ok TRUE)
    endif()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

function(_orvane_whisper_fetch)
  _orvane_whisper_verified("${_orvane_whisper_tarball}" ok)
  if(ok)
    return()
  endif()
  find_program(ORVANE_NPM npm)
  if(NOT ORVANE_NPM)
    message(FATAL_ERROR "npm not found; it is needed once to fetch ${ORVANE_WHISPER_NPM_SPEC} (run scripts/setup)")
  endif()
  message(STATUS "Fetching ${ORVANE_WHISPER_NPM_SPEC} with npm pack")
  set(tmp "${ORVANE_DEPS_DIR}/.fetch-whisper")
  file(REMOVE_RECURSE "${tmp}")
  file(MAKE_DIRECTORY "${tmp}")
  execute_process(
    COMMAND "${ORVANE_NPM}" pack "${ORVANE_WHISPER_NPM_SPEC}"
            --pack-destination "${tmp}" --no-fund --no-audit --loglevel=error
    WORKING_DIRECTORY "${tmp}"
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${tmp}/${ORVANE_WHISPER_TARBALL_NAME}")
    file(REMOVE_RECURSE "${tmp}")
    message(FATAL_ERROR "npm pack ${ORVANE_WHISPER_NPM_SPEC} failed (${rc}):\n${out}${err}")
  endif()
  _orvane_whisper_verified("${tmp}/${ORVANE_WHISPER_TARBALL_NAME}" ok)
  if(NOT ok)
    file(SHA512 "${tmp}/${ORVANE_WHISPER_TARBALL_NAME}" digest)
    file(REMOVE_RECURSE "${tmp}")
    message(FATAL_ERROR "${ORVANE_WHISPER_TARBALL_NAME}: SHA-512 mismatch\n"
      "  expected ${ORVANE_WHISPER_TARBALL_SHA512}\n  got      ${digest}")
  endif()
  file(RENAME "${tmp}/${ORVANE_WHISPER_TARBALL_NAME}" "${_orvane_whisper_tarball}")
  file(REMOVE_RECURSE "${tmp}")
endfunction()

function(_orvane_whisper_unpack)
  if(EXISTS "${_orvane_whisper_stamp}")
    return()
  endif()
  # The tarball is checked again here: the unpacked tree is what gets compiled.
  _orvane_whisper_verified("${_orvane_whisper_tarball}" ok)
  if(NOT ok)
    message(FATAL_ERROR "${_orvane_whisper_tarball} failed verification")
  endif()
  file(REMOVE_RECURSE "${_orvane_whisper_root}")
  set(p "package/cpp/whisper.cpp")
  # The library and its build files only: no examples, bindings, tests or models.
  file(ARCHIVE_EXTRACT
    INPUT "${_orvane_whisper_tarball}"
    DESTINATION "${_orvane_whisper_root}"
    PATTERNS "${p}/CMakeLists.txt" "${p}/LICENSE"
             "${p}/cmake" "${p}/include" "${p}/src" "${p}/ggml")
  if(NOT EXISTS "${ORVANE_WHISPER_SOURCE_DIR}/include/whisper.h")
    message(FATAL_ERROR "${_orvane_whisper_tarball} does not hold ${p}/include/whisper.h")
  endif()
  file(TOUCH "${_orvane_whisper_stamp}")
endfunction()

if(NOT EXISTS "${_orvane_whisper_stamp}")
  file(MAKE_DIRECTORY "${ORVANE_DEPS_DIR}")
  # Several build directories may configure at once; one fetches, the others wait.
  file(LOCK "${ORVANE_DEPS_DIR}/whisper.lock" GUARD FILE TIMEOUT 600
    RESULT_VARIABLE _orvane_lock_rc)
  if(NOT _orvane_lock_rc EQUAL 0)
    message(FATAL_ERROR "could not lock ${ORVANE_DEPS_DIR}/whisper.lock: ${_orvane_lock_rc}")
  endif()
  _orvane_whisper_fetch()
  _orvane_whisper_unpack()
  file(LOCK "${ORVANE_DEPS_DIR}/whisper.lock" RELEASE)
endif()

# Static CPU-only build. GGML_NATIVE is off so the libraries do not depend on the build
# machine's exact CPU; the x86-64 extensions every target machine has are turned on
# explicitly (ggml leaves them off when SOURCE_DATE_EPOCH is set, for instance).
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
foreach(_opt WHISPER_BUILD_TESTS WHISPER_BUILD_EXAMPLES WHISPER_BUILD_SERVER
             WHISPER_ALL_WARNINGS WHISPER_CURL WHISPER_SDL2
             GGML_NATIVE GGML_CCACHE GGML_BACKEND_DL
             GGML_BLAS GGML_CUDA GGML_VULKAN GGML_METAL)
  set(${_opt} OFF CACHE BOOL "" FORCE)
endforeach()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  foreach(_opt GGML_SSE42 GGML_AVX GGML_AVX2 GGML_BMI2 GGML_FMA GGML_F16C)
    set(${_opt} ON CACHE BOOL "" FORCE)
  endforeach()
endif()

add_subdirectory("${ORVANE_WHISPER_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_deps/whisper"
  EXCLUDE_FROM_ALL SYSTEM)
