# Helpers shared by the folders' CMakeLists.

# corvane_folder_label(<out>): the test label of the folder being configured: its first path
# component below the top (below board/ for the board's folders), so `ctest -L cae` runs
# board/cae and its stages, `ctest -L host` runs host/.
function(corvane_folder_label out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^board/" "" rel "${rel}")
  string(REGEX REPLACE "/.*$" "" rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# corvane_add_test(NAME <name> COMMAND ... [LABELS ...] [WORKING_DIRECTORY <dir>]): add_test with
# the folder's label; tests that are not a GoogleTest program or a reference script go through it.
function(corvane_add_test)
  cmake_parse_arguments(T "" "NAME;WORKING_DIRECTORY" "COMMAND;LABELS" ${ARGN})
  if(T_WORKING_DIRECTORY)
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  endif()
  corvane_folder_label(folder)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS};${folder}")
  set_property(GLOBAL APPEND PROPERTY CORVANE_LABELLED_TESTS ${T_NAME})
endfunction()

# corvane_check_test_labels(<dir>): fails the configuration when a test of <dir> or a folder below
# it was registered with a bare add_test (and so without its folder's label).
function(corvane_check_test_labels dir)
  get_directory_property(tests DIRECTORY ${dir} TESTS)
  get_property(labelled GLOBAL PROPERTY CORVANE_LABELLED_TESTS)
  foreach(t IN LISTS tests)
    if(NOT t IN_LIST labelled)
      message(FATAL_ERROR "test ${t} in ${dir}: register it with corvane_add_test, corvane_add_gtest or corvane_add_pytest")
    endif()
  endforeach()
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    corvane_check_test_labels(${sub})
  endforeach()
endfunction()

# corvane_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...])
# Builds one GoogleTest executable and registers its cases with CTest.
function(corvane_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Labels go on after discovery (a list does not survive the discovery script's arguments).
  corvane_folder_label(folder)
  list(APPEND T_LABELS ${folder})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${script} "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\${t} PROPERTIES LABELS \"${T_LABELS}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# corvane_add_pytest(<name> <script> [ARGS ...]): a numpy/scipy reference check.
function(corvane_add_pytest name script)
  cmake_parse_arguments(T "" "" "ARGS" ${ARGN})
  corvane_add_test(NAME ${name} COMMAND ${CORVANE_PYTHON} ${script} ${T_ARGS})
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
