# The record round-trip fuzz target. The records use std::expected, which
# clang 14 cannot compile with libstdc++, so the target is built by g++ against
# libFuzzer's engine from libclang-rt-14-dev: g++ instruments comparisons
# (-fsanitize-coverage=trace-cmp, used with -use_value_profile=1) and libFuzzer
# drives the mutations. The record sources are compiled into the target itself
# so that they carry the instrumentation. ctest runs it once over the corpus;
# longer runs are started by hand:
#   zu_pass_core_records_fuzz -use_value_profile=1 -max_total_time=600 <dir> fuzz/corpus
file(GLOB _zu_libfuzzer /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
if(ZU_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND _zu_libfuzzer)
  list(GET _zu_libfuzzer 0 _zu_libfuzzer)
  find_package(Threads REQUIRED)
  file(GLOB_RECURSE _zu_record_srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/records/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/itemtools/*.cpp)
  add_executable(zu_pass_core_records_fuzz
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/records_fuzz.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gcc_coverage_shim.c
    ${_zu_record_srcs} ${_zu_psl_asm})
  target_include_directories(zu_pass_core_records_fuzz PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_options(zu_pass_core_records_fuzz PRIVATE
    $<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-coverage=trace-cmp>)
  target_link_options(zu_pass_core_records_fuzz PRIVATE -fsanitize=address,undefined)
  target_link_libraries(zu_pass_core_records_fuzz PRIVATE ${_zu_libfuzzer} zu_common PkgConfig::ICU zxcvbn Threads::Threads)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gcc_coverage_shim.c PROPERTIES COMPILE_OPTIONS "-fno-sanitize-coverage=trace-cmp")
  add_test(NAME zu_pass_core_records_fuzz_corpus
    COMMAND zu_pass_core_records_fuzz -runs=0 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
  set_tests_properties(zu_pass_core_records_fuzz_corpus PROPERTIES LABELS unit)
endif()
