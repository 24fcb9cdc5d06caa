# zu_test(<name> SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest binary; its cases are discovered when ctest runs and named
# <name>.<Suite>.<Case>, so `ctest -R <name>` selects one binary.
function(zu_test name)
  if(NOT ZU_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES LABELS "${T_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# zu_library(<target> [LIBS ...] [PRIVATE_LIBS ...] [TEST_LIBS ...])
# A static library from src/**/*.cpp of the calling folder, with its headers in
# include/, and one test binary per tests/**/*_test.cpp (named <target>_<file>).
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
  add_library(${name} STATIC ${srcs})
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
