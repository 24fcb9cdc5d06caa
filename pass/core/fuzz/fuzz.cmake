# The record round-trip fuzz target (cmake/ZuFuzz.cmake says how it is built),
# instrumenting the record sources of zu_pass_core.
file(GLOB_RECURSE _zu_record_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/records/*.cpp)
zu_fuzz_target(zu_pass_core_records_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/records_fuzz.cpp
  LIBS zu_pass_core
  INSTRUMENT ${_zu_record_srcs} IN ${CMAKE_CURRENT_SOURCE_DIR}
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
if(TARGET zu_pass_core_records_fuzz)
  target_include_directories(zu_pass_core_records_fuzz PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()
