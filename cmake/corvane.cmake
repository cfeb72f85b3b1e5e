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

# corvane_in_target_folders(<out> <dir>): whether the folder <dir> (relative to the top) is built
# and tested here: every folder natively, in a cross build those at or below CORVANE_TARGET_FOLDERS.
function(corvane_in_target_folders out dir)
  set(result TRUE)
  if(DEFINED CORVANE_TARGET_FOLDERS)
    set(result FALSE)
    foreach(f IN LISTS CORVANE_TARGET_FOLDERS)
      if(dir STREQUAL f OR dir MATCHES "^${f}/")
        set(result TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# corvane_arm_needs(<target> ...): in a cross build, the target arm_tests builds these programs.
# `make test-arm` builds only arm_tests before it runs the tests labelled arm: what those tests run,
# and nothing else of the tree.
function(corvane_arm_needs)
  if(NOT CMAKE_CROSSCOMPILING OR NOT ARGN)
    return()
  endif()
  corvane_target_group(arm_tests ${ARGN})
endfunction()

# corvane_target_group(<group> <target> ...): the targets are built by the target <group>, which is
# made (outside the default build) the first time a folder names it.
function(corvane_target_group group)
  if(NOT TARGET ${group})
    add_custom_target(${group})
  endif()
  add_dependencies(${group} ${ARGN})
endfunction()

# corvane_test_labels(<out> <name> [<target> ...]): the labels a test (or a GoogleTest program's
# cases) <name> of the folder being configured gets: the folder's, and in a cross build "arm" unless
# the test is one of CORVANE_ARM_LEFT_OUT (too slow under emulation; cmake/README.md says which and why).
# The targets are the programs the test runs; a test labelled arm has them built by arm_tests, so
# the label and what `make test-arm` builds for it are decided here together.
function(corvane_test_labels out name)
  corvane_folder_label(labels)
  if(CMAKE_CROSSCOMPILING AND NOT name IN_LIST CORVANE_ARM_LEFT_OUT)
    list(APPEND labels arm)
    corvane_arm_needs(${ARGN})
  endif()
  set(${out} ${labels} PARENT_SCOPE)
endfunction()

# corvane_runnable(<out> <target>): a path that runs the program <target> when a test or another
# program executes it: the program itself, or in a cross build a script that runs it under the
# emulator (the system cannot start a program of the target's processor by itself, so neither a
# script nor an emulated program could).
function(corvane_runnable out target)
  if(NOT CMAKE_CROSSCOMPILING)
    set(${out} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  set(script ${CMAKE_BINARY_DIR}/emulated/${target})
  set(${out} ${script} PARENT_SCOPE)
  get_property(written GLOBAL PROPERTY CORVANE_RUNNABLE_SCRIPTS)
  if(target IN_LIST written)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVANE_RUNNABLE_SCRIPTS ${target})
  # Built with everything, also when its folder is not (the tests name it only by its path).
  if(NOT TARGET corvane_runnables)
    add_custom_target(corvane_runnables ALL)
  endif()
  add_dependencies(corvane_runnables ${target})
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  file(GENERATE OUTPUT ${script} CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${target}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# corvane_long_test_cost(<out> <labels> <processors>): the COST of a test that runs the board daemon
# at real time (labelled e2e, or reserving more than one core), else empty. ctest starts the tests of
# highest cost first. A clean tree has no measured times yet and runs the tests in the order they are
# declared, so an end-to-end test of a minute declared among the last (the demo's) would start when
# the short ones are nearly done and run on alone. The figure is their time in seconds, the unit of
# the costs ctest measures, which order the other tests once a run has measured them.
function(corvane_long_test_cost out labels processors)
  set(cost)
  if("e2e" IN_LIST labels OR processors GREATER 1)
    set(cost 60)
  endif()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()

# corvane_add_test(NAME <name> COMMAND ... [LABELS ...] [WORKING_DIRECTORY <dir>]): add_test with
# the folder's label; tests that are not a GoogleTest program or a reference script go through it.
function(corvane_add_test)
  cmake_parse_arguments(T "" "NAME;WORKING_DIRECTORY" "COMMAND;LABELS" ${ARGN})
  # A target program given as an argument (to a script, say) runs through corvane_runnable.
  set(command)
  set(programs)
  list(GET T_COMMAND 0 first)
  if(TARGET ${first})
    list(APPEND programs ${first})
  endif()
  foreach(arg IN LISTS T_COMMAND)
    if(arg MATCHES "^\\$<TARGET_FILE:([A-Za-z0-9_.+-]+)>$")
      list(APPEND programs ${CMAKE_MATCH_1})
      corvane_runnable(arg ${CMAKE_MATCH_1})
    endif()
    list(APPEND command ${arg})
  endforeach()
  set(T_COMMAND ${command})
  if(T_WORKING_DIRECTORY)
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  endif()
  corvane_test_labels(labels ${T_NAME} ${programs})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS};${labels}")
  corvane_long_test_cost(cost "${T_LABELS}" 1)
  if(cost)
    set_tests_properties(${T_NAME} PROPERTIES COST ${cost})
  endif()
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

# corvane_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [PROCESSORS n])
# Builds one GoogleTest executable and registers its cases with CTest. PROCESSORS: the cores a case
# keeps busy (a daemon that must keep real time), so a parallel ctest schedules fewer beside it.
function(corvane_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  corvane_long_test_cost(cost "${T_LABELS}" ${T_PROCESSORS})
  set(cost_property)
  if(cost)
    set(cost_property COST ${cost})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} ${cost_property})
  # Labels go on after discovery (a list does not survive the discovery script's arguments).
  # A case named in CORVANE_ARM_LEFT_OUT goes without the label arm, the program's other cases keep it.
  # A parameterised case is named without the parameter's printed value that discovery appends.
  corvane_test_labels(labels ${name} ${name})
  list(APPEND T_LABELS ${labels})
  set(unlabelled ${T_LABELS})
  list(REMOVE_ITEM unlabelled arm)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${script}
    "set(left_out \"${CORVANE_ARM_LEFT_OUT}\")\n"
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  string(REGEX REPLACE \" +#.*\" \"\" bare \"\${t}\")\n"
    "  list(FIND left_out \"\${bare}\" at)\n"
    "  if(at GREATER -1)\n"
    "    set_tests_properties(\${t} PROPERTIES LABELS \"${unlabelled}\")\n"
    "  else()\n"
    "    set_tests_properties(\${t} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# corvane_gtest_environment(<target> <NAME=value> ...): runs every discovered case of the GoogleTest
# program <target> with these environment variables. The variable <target>_TESTS that
# gtest_discover_tests fills at test time is read by a file included after its own.
function(corvane_gtest_environment target)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  set(environment "${ARGN}")  # a list: one variable per element, as ENVIRONMENT takes them
  file(WRITE ${script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES\n"
    "    ENVIRONMENT \"${environment}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# corvane_use_stand_ins(<target> <sim folder> ...): runs every discovered case of the GoogleTest program
# <target> with the stand-in libraries of the named sim/ folders ("usb", "speechclient"), loaded in
# place of the real ones by name through LD_LIBRARY_PATH. A folder's stand-in target is
# corvane_<folder>_sim, built into <build>/sim/<folder>.
function(corvane_use_stand_ins target)
  set(dirs)
  foreach(folder IN LISTS ARGN)
    add_dependencies(${target} corvane_${folder}_sim)
    list(APPEND dirs ${CMAKE_BINARY_DIR}/sim/${folder})
  endforeach()
  string(JOIN ":" path ${dirs})
  corvane_gtest_environment(${target} "LD_LIBRARY_PATH=${path}")
endfunction()

# The vector kernels' NEON intrinsics come through SIMDe (header-only; scripts/deps.sh installs it).
function(corvane_require_simde)
  find_path(CORVANE_SIMDE_INCLUDE_DIR simde/arm/neon.h)
  if(NOT CORVANE_SIMDE_INCLUDE_DIR)
    message(FATAL_ERROR "simde/arm/neon.h not found: install libsimde-dev (scripts/deps.sh)")
  endif()
endfunction()

# corvane_numeric_kernels([TARGETS <target>...] [SOURCES <file>...]): under ThreadSanitizer
# (CORVANE_SAN=thread) the targets' sources, and the given sources of the folder being configured,
# are compiled without its instrumentation. Only for per-instance arithmetic, with no threads and no
# state shared beyond the instance that a caller locks: instrumented, the engines run several times
# slower than the audio they process, and the daemon on the simulated board falls behind real time.
# The daemon's threads, queues and locks and the engines' entry points stay instrumented, so every
# hand-off between threads is still checked.
function(corvane_numeric_kernels)
  cmake_parse_arguments(K "" "" "TARGETS;SOURCES" ${ARGN})
  if(NOT CORVANE_SAN STREQUAL "thread")
    return()
  endif()
  foreach(target IN LISTS K_TARGETS)
    target_compile_options(${target} PRIVATE -fno-sanitize=thread)
  endforeach()
  if(K_SOURCES)
    set_property(SOURCE ${K_SOURCES} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=thread)
  endif()
endfunction()

# corvane_add_pytest(<name> <script> [ARGS ...]): a numpy/scipy reference check.
function(corvane_add_pytest name script)
  cmake_parse_arguments(T "" "" "ARGS" ${ARGN})
  corvane_add_test(NAME ${name} COMMAND ${CORVANE_PYTHON} ${script} ${T_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# corvane_add_benchmark(<name> SOURCES ... [LIBS ...]): never run by ctest, and built only by the
# target corvane_benches (`make bench`), so that `make test` does not compile them.
function(corvane_add_benchmark name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} benchmark::benchmark Threads::Threads)
  corvane_bench_program(${name})
endfunction()

# corvane_bench_program(<target>): a benchmark program made without corvane_add_benchmark (added
# EXCLUDE_FROM_ALL by its folder), built by corvane_benches.
function(corvane_bench_program target)
  corvane_target_group(corvane_benches ${target})
endfunction()

# corvane_realtime_processors(<out> <cores>): the job slots a test that runs the daemon at real time
# reserves, so that the computing tests beside it cannot starve it: <cores> where the machine has at
# least twice as many, else half of the machine's.
function(corvane_realtime_processors out cores)
  if(NOT DEFINED CORVANE_MACHINE_CORES)
    execute_process(COMMAND nproc OUTPUT_VARIABLE n OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT n MATCHES "^[0-9]+$")
      cmake_host_system_information(RESULT n QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    set(CORVANE_MACHINE_CORES ${n} CACHE INTERNAL "cores of the machine that configured the build")
  endif()
  math(EXPR half "${CORVANE_MACHINE_CORES} / 2")
  if(half LESS 1)
    set(half 1)
  endif()
  if(half LESS cores)
    set(cores ${half})
  endif()
  set(${out} ${cores} PARENT_SCOPE)
endfunction()

# corvane_fuzz_object(<source> <object> [<flag> ...]): a custom command that compiles one source with
# clang++ for a libFuzzer program (coverage, ASan, UBSan, with the flags given), headers tracked
# through a depfile. Fuzzers of one folder that share sources link one object each (libFuzzer and
# its main come in at the link). The compiler cache is put in front as for the other compiles: these
# objects were a third of a clean build's compile time, and without it every clone compiled them anew.
function(corvane_fuzz_object src obj)
  file(RELATIVE_PATH shown ${CMAKE_BINARY_DIR} ${obj})
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${CORVANE_CLANGXX} -std=c++17 -gline-tables-only -O1 -fsanitize=fuzzer-no-link,address,undefined
            -fno-sanitize-recover=undefined ${ARGN} -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src}
    DEPFILE ${obj}.d
    COMMENT "Building ${shown} with clang++"
    VERBATIM)
endfunction()

# corvane_add_fuzzer(<name> SOURCES ... [INCLUDES <dir> ...] SEEDS <seed program target> [SEED_ARGS ...]
#                    [FLAGS ...] [LINK_FLAGS ...] [ARGS <libFuzzer arguments> ...] [TRACE_CMP_ONLY <source name> ...]
#                    [LOADER])
# A libFuzzer program and its test <name>. The project builds with g++, so the fuzzer is compiled with
# clang++ by custom commands, one object per source (the build runs in parallel; headers are tracked
# through depfiles). TRACE_CMP_ONLY names the sources (file names without extension) whose comparisons
# are traced; without it every source is. The test runs `<seeds> seeds SEED_ARGS` in its own folder,
# then the fuzzer for 15 s on an empty corpus and the seeds, with ARGS. Nothing is added without clang++.
# LOADER: the target reads a model file image; the alignment build (CORVANE_SAN=alignment) replays its
# seeds, labelled align, and adds nothing for the other fuzzers.
function(corvane_add_fuzzer name)
  cmake_parse_arguments(F "LOADER" "SEEDS" "SOURCES;INCLUDES;SEED_ARGS;FLAGS;LINK_FLAGS;ARGS;TRACE_CMP_ONLY" ${ARGN})
  # The alignment build replays a loader's seeds once, compiled by g++ with its flags, at odd addresses.
  if(CORVANE_SAN STREQUAL "alignment")
    if(NOT F_LOADER)
      return()
    endif()
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_seed_replay.cpp)
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
    target_compile_options(${name} PRIVATE ${F_FLAGS})
    target_link_libraries(${name} PRIVATE ${F_LINK_FLAGS})
    set(run_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.run)
    file(MAKE_DIRECTORY ${run_dir})
    string(JOIN " " seed_args ${F_SEED_ARGS})
    corvane_add_test(NAME ${name}
      COMMAND sh -c "rm -rf seeds && mkdir -p seeds && \"$1\" seeds ${seed_args} && \"$2\" seeds"
              ${name} $<TARGET_FILE:${F_SEEDS}> $<TARGET_FILE:${name}>
      LABELS align)
    set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${run_dir} TIMEOUT 120)
    return()
  endif()
  # The fuzzers are this machine's programs; a cross build has none.
  find_program(CORVANE_CLANGXX NAMES clang++-14 clang++)
  if(NOT CORVANE_CLANGXX OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(includes)
  foreach(dir IN LISTS F_INCLUDES)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND includes -I${dir})
  endforeach()
  set(obj_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name}.objs)
  file(MAKE_DIRECTORY ${obj_dir})
  set(objects)
  set(i 0)
  foreach(s IN LISTS F_SOURCES)
    get_filename_component(s ${s} ABSOLUTE)
    get_filename_component(src_name ${s} NAME_WE)
    math(EXPR i "${i} + 1")
    set(obj ${obj_dir}/${i}_${src_name}.o)  # numbered: two folders may hold one file name
    set(cov)
    if(F_TRACE_CMP_ONLY AND NOT src_name IN_LIST F_TRACE_CMP_ONLY)
      set(cov -fno-sanitize-coverage=trace-cmp)
    endif()
    corvane_fuzz_object(${s} ${obj} ${F_FLAGS} ${cov} ${includes})
    list(APPEND objects ${obj})
  endforeach()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CORVANE_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${F_LINK_FLAGS} -o ${bin}
    DEPENDS ${objects}
    COMMENT "Linking ${name} with libFuzzer"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})

  set(run_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.run)
  file(MAKE_DIRECTORY ${run_dir})
  string(JOIN " " seed_args ${F_SEED_ARGS})
  string(JOIN " " fuzz_args ${F_ARGS})
  corvane_add_test(NAME ${name}
    COMMAND sh -c "rm -rf corpus seeds && mkdir -p corpus seeds && \"$1\" seeds ${seed_args} && \"$2\" -max_total_time=15 -rss_limit_mb=2048 -print_final_stats=1 ${fuzz_args} corpus seeds"
            ${name} $<TARGET_FILE:${F_SEEDS}> ${bin})
  set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${run_dir} TIMEOUT 120)
endfunction()
