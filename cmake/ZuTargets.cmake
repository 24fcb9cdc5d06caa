# The tests that take half a minute or more alone on two cores. A fresh build
# has no timings of earlier runs, and ctest would start tests in the order they
# were declared: one of these begun last would run on alone at the end. Given
# a cost, they start first.
set(ZU_LONG_TESTS
  zu_sync_cli_pair_devices_test zu_pass_front_screens_en_test zu_sync_api_peers_serve_test
  zu_pass_core_vault_unlock_threads_test zu_sync_cli_commands_test zu_sync_records_frame_memory_test
  zu_sync_cli_golden_test zu_net_mdns_mdns_test zu_pass_core_csv_import_memory_test
  zu_sync_api_serve_limits_test zu_pass_front_flows_test zu_pass_core_vault_reader_test zu_sync_api_serve_test)
function(zu_test_cost name)
  list(FIND ZU_LONG_TESTS ${name} i)
  if(i GREATER -1)
    list(LENGTH ZU_LONG_TESTS n)
    math(EXPR cost "1000 * (${n} - ${i})")
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
endfunction()

# zu_test(<name> SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest binary, run by ctest as one test named <name>: one process runs
# all its cases, since starting a sanitizer-built process costs more than most
# cases. Where ZU_TEST_PER_CASE is set in the calling folder (cases that need a
# process each, such as the window tests), each case is a test of its own, named
# <name>.<Suite>.<Case> and found when ctest runs.
function(zu_test name)
  if(NOT ZU_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zu_testing GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(ZU_TEST_PER_CASE)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${name}."
      PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "ZU_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  else()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "ZU_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    zu_test_cost(${name})
  endif()
endfunction()

# zu_test_paths(<target> <NAME> <path> [<NAME> <path>]...)
# Hands a test or benchmark a built program or a shipped file as NAME, a string
# relative to the program's own folder (zu/testing/built_path.hpp resolves it).
# An absolute path there would put the checkout's folder into the compile line,
# and no other clone could take the object from the compiler cache.
function(zu_test_paths target)
  set(defs)
  while(ARGN)
    list(POP_FRONT ARGN name path)
    list(APPEND defs "${name}=\"$<PATH:RELATIVE_PATH,${path},${CMAKE_CURRENT_BINARY_DIR}>\"")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${defs})
endfunction()

# zu_library(<target> [LIBS ...] [PRIVATE_LIBS ...] [TEST_LIBS ...])
# A library from src/**/*.cpp of the calling folder, with its headers in
# include/, and one test binary per tests/**/*_test.cpp (named <target>_<file>).
# Static, or shared where ZU_SHARED_LIBS is on; test-support libraries
# (<name> ending in _testing) are static either way, since each is linked
# into its test programs only and a shared copy would hold a second instance
# of what the program links itself.
function(zu_library name)
  cmake_parse_arguments(L "" "" "LIBS;PRIVATE_LIBS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    # A library whose first module has not landed yet.
    set(srcs ${CMAKE_BINARY_DIR}/zu_empty_library.cpp)
    if(NOT EXISTS ${srcs})
      file(WRITE ${srcs} "// no modules yet\n")
    endif()
  endif()
  set(kind STATIC)
  if(ZU_SHARED_LIBS AND NOT name MATCHES "_testing$")
    set(kind SHARED)
  endif()
  add_library(${name} ${kind} ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    zu_test(${name}_${stem} SOURCES ${t} LIBS ${name} ${L_TEST_LIBS})
    if(TARGET ${name}_${stem})
      target_include_directories(${name}_${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
  endforeach()
endfunction()
