# Helpers shared by the folders' CMakeLists.

# corvane_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...])
# Builds one GoogleTest executable and registers its cases with CTest.
function(corvane_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# corvane_add_pytest(<name> <script> [ARGS ...]): a numpy/scipy reference check.
function(corvane_add_pytest name script)
  cmake_parse_arguments(T "" "" "ARGS" ${ARGN})
  add_test(NAME ${name} COMMAND ${CORVANE_PYTHON} ${script} ${T_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# corvane_add_benchmark(<name> SOURCES ... [LIBS ...]): built, never run by ctest.
function(corvane_add_benchmark name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
