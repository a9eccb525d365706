# BLAKE3's official C implementation, compiled from the sources Debian ships in
# librust-blake3-dev. When the package is not installed, its .deb is downloaded and
# unpacked into the build folder, which spares installing the Rust sources it depends on.
file(GLOB _blake3_dirs LIST_DIRECTORIES true
     /usr/share/cargo/registry/blake3-*/c
     ${CMAKE_BINARY_DIR}/_deps/blake3/usr/share/cargo/registry/blake3-*/c)
if(NOT _blake3_dirs)
  set(_deps ${CMAKE_BINARY_DIR}/_deps/blake3)
  file(MAKE_DIRECTORY ${_deps})
  message(STATUS "Fetching BLAKE3 C sources from librust-blake3-dev")
  execute_process(COMMAND apt-get download librust-blake3-dev
                  WORKING_DIRECTORY ${_deps} RESULT_VARIABLE _rc)
  file(GLOB _debs ${_deps}/librust-blake3-dev_*.deb)
  if(NOT _rc EQUAL 0 OR NOT _debs)
    message(FATAL_ERROR "could not download librust-blake3-dev (run scripts/setup.sh)")
  endif()
  list(GET _debs 0 _deb)
  execute_process(COMMAND dpkg-deb -x ${_deb} ${_deps} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "could not unpack ${_deb}")
  endif()
  file(GLOB _blake3_dirs LIST_DIRECTORIES true ${_deps}/usr/share/cargo/registry/blake3-*/c)
endif()
list(GET _blake3_dirs 0 BLAKE3_DIR)
message(STATUS "BLAKE3 sources: ${BLAKE3_DIR}")

# The x86-64 assembly kernels, selected at run time by blake3_dispatch.c.
add_library(blake3 STATIC
  ${BLAKE3_DIR}/blake3.c
  ${BLAKE3_DIR}/blake3_dispatch.c
  ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
