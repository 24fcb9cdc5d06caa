# zu_fuzz_target(<name> SOURCES ... LIBS ... INSTRUMENT <sources> IN <folder> CORPUS <dir>)
# A libFuzzer target, built in the sanitizer build only. clang 14 cannot compile
# libstdc++ 12's <expected>, so the code is built by g++ against libFuzzer's
# engine (libclang-rt-14-dev): g++ instruments comparisons
# (-fsanitize-coverage=trace-cmp, used with -use_value_profile=1) and libFuzzer
# drives the mutations. The library sources under test (INSTRUMENT, part of a
# library defined in folder IN) are instrumented where the library is built, so
# they are compiled once; in the other binaries the hooks are the sanitizer
# runtime's empty defaults. ctest replays the corpus once (label unit);
# tools/test.sh fuzzes every target listed in <build>/fuzz_targets.txt for a
# bounded time, and longer runs are started by hand:
#   <target> -use_value_profile=1 -max_total_time=600 <new dir> <corpus dir>
file(GLOB _zu_libfuzzer /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
set(ZU_FUZZ OFF)
if(ZU_TESTS AND ZU_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND _zu_libfuzzer)
  list(GET _zu_libfuzzer 0 ZU_LIBFUZZER)
  set(ZU_FUZZ ON)
endif()
set(ZU_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
set_property(GLOBAL PROPERTY ZU_FUZZ_LINES "")
# g++ emits float comparison hooks that neither libFuzzer nor the sanitizer
# runtime defines; the library that links everything carries empty ones.
set(ZU_FUZZ_SHIM ${PROJECT_SOURCE_DIR}/tools/fuzz/gcc_coverage_shim.c)

function(zu_fuzz_target name)
  if(NOT ZU_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;IN" "SOURCES;LIBS;INSTRUMENT" ${ARGN})
  find_package(Threads REQUIRED)
  set_property(SOURCE ${F_INSTRUMENT} DIRECTORY ${F_IN}
    APPEND PROPERTY COMPILE_OPTIONS -fsanitize-coverage=trace-cmp)
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize-coverage=trace-cmp)
  target_link_libraries(${name} PRIVATE ${ZU_LIBFUZZER} ${F_LIBS} Threads::Threads)
  add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 ${F_CORPUS})
  set_tests_properties(${name}_corpus PROPERTIES LABELS unit)
  set_property(GLOBAL APPEND PROPERTY ZU_FUZZ_LINES "$<TARGET_FILE:${name}> ${F_CORPUS}")
endfunction()

# Called once at the end of the top-level list: one line per target,
# "<executable> <corpus dir>".
function(zu_fuzz_write_list)
  get_property(lines GLOBAL PROPERTY ZU_FUZZ_LINES)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${ZU_FUZZ_LIST} CONTENT "${text}\n")
endfunction()
