# zu_benchmark(<name> SOURCES ... LIBS ... [GBENCH] [TINY_ARGS ...])
# A benchmark program. Run by hand at full size from an optimised build; ctest
# runs it once at a tiny size (label bench) so that its code is exercised and
# checked by the sanitizers in every test run. GBENCH: a Google Benchmark
# program, whose sizes shrink when ZU_BENCH_TINY is set (zu/testing/bench.hpp)
# and which runs each case for a single iteration then.
function(zu_benchmark name)
  cmake_parse_arguments(B "GBENCH" "" "SOURCES;LIBS;TINY_ARGS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} zu_testing)
  if(B_GBENCH)
    find_package(benchmark REQUIRED)
    target_link_libraries(${name} PRIVATE benchmark::benchmark)
    list(PREPEND B_TINY_ARGS --benchmark_min_time=0)
  endif()
  if(ZU_TESTS)
    add_test(NAME ${name}_tiny COMMAND ${name} ${B_TINY_ARGS})
    set_tests_properties(${name}_tiny PROPERTIES LABELS bench ENVIRONMENT ZU_BENCH_TINY=1)
  endif()
endfunction()
