# BLAKE3's official C sources as shipped by Debian's librust-blake3-dev,
# compiled here into a static library (nothing is copied into the tree).
set(ZU_BLAKE3_DIR /usr/share/cargo/registry/blake3-1.3.1/c CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS ${ZU_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 sources not found in ${ZU_BLAKE3_DIR} (install librust-blake3-dev)")
endif()
enable_language(ASM)
# Shared beside the other shared libraries, so the engine and the tests that
# link it as well never hold two copies of its globals.
if(ZU_SHARED_LIBS)
  set(_zu_blake3_kind SHARED)
else()
  set(_zu_blake3_kind STATIC)
endif()
add_library(zu_blake3 ${_zu_blake3_kind}
  ${ZU_BLAKE3_DIR}/blake3.c
  ${ZU_BLAKE3_DIR}/blake3_dispatch.c
  ${ZU_BLAKE3_DIR}/blake3_portable.c
  ${ZU_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${ZU_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${ZU_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${ZU_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(zu_blake3 SYSTEM PUBLIC ${ZU_BLAKE3_DIR})
set_target_properties(zu_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Third-party code: not ours to keep warning-free.
target_compile_options(zu_blake3 PRIVATE -w)
