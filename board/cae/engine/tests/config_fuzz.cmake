# Fuzzing of engine creation from cae.ini text: the text through CAECreate, a few blocks of audio
# through the steps, then CAEDel. The project builds with g++, so the libFuzzer binary is compiled
# with clang++ from the engine libraries' own sources (taken from the targets, wherever their files
# live), one object per source so that the build runs in parallel.
find_program(CORVANE_CFG_CLANGXX NAMES clang++-14 clang++)
if(CORVANE_CFG_CLANGXX)
  add_executable(fuzz_cae_config_seeds ${CMAKE_CURRENT_LIST_DIR}/fuzz_cae_config_seeds.cpp)
  target_link_libraries(fuzz_cae_config_seeds PRIVATE corvane_gen_cae_ini)

  # The engine and every stage library it links, with their include folders.
  set(_cfg_sources ${CMAKE_CURRENT_LIST_DIR}/fuzz_cae_config.cpp)
  set(_cfg_includes)
  get_target_property(_cfg_libs corvane_cae_engine LINK_LIBRARIES)
  foreach(lib corvane_cae_engine ${_cfg_libs})
    if(NOT TARGET ${lib} OR NOT lib MATCHES "^corvane_cae")
      continue()
    endif()
    get_target_property(_type ${lib} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_inc ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    else()
      get_target_property(_inc ${lib} INCLUDE_DIRECTORIES)
      get_target_property(_src ${lib} SOURCES)
      get_target_property(_dir ${lib} SOURCE_DIR)
      foreach(s IN LISTS _src)
        if(s MATCHES "\\.cpp$")
          get_filename_component(s ${s} ABSOLUTE BASE_DIR ${_dir})
          list(APPEND _cfg_sources ${s})
        endif()
      endforeach()
    endif()
    if(_inc)
      list(APPEND _cfg_includes ${_inc})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _cfg_sources)
  list(REMOVE_DUPLICATES _cfg_includes)
  set(_cfg_flags)
  foreach(dir IN LISTS _cfg_includes)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND _cfg_flags -I${dir})
  endforeach()

  set(_cfg_obj_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz/cae_config)
  file(MAKE_DIRECTORY ${_cfg_obj_dir})
  set(_cfg_objects)
  set(_i 0)
  foreach(s IN LISTS _cfg_sources)
    get_filename_component(_name ${s} NAME_WE)
    math(EXPR _i "${_i} + 1")
    set(_obj ${_cfg_obj_dir}/${_i}_${_name}.o)  # numbered: two folders may hold one file name
    # Comparisons are traced where the text is parsed and checked; in the signal stages they
    # only slow every run down.
    set(_cov)
    if(NOT _name MATCHES "^(fuzz_cae_config|ini_section|ivCAEConfig|ivCAE|ivCAEEngine)$")
      set(_cov -fno-sanitize-coverage=trace-cmp)
    endif()
    add_custom_command(OUTPUT ${_obj}
      COMMAND ${CORVANE_CFG_CLANGXX} -std=c++17 -g -O1 -fno-strict-aliasing
              -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
              ${_cov} ${_cfg_flags} -MD -MF ${_obj}.d -c ${s} -o ${_obj}
      DEPENDS ${s}
      DEPFILE ${_obj}.d
      COMMENT "Building ${_name}.o of fuzz_cae_config with clang++"
      VERBATIM)
    list(APPEND _cfg_objects ${_obj})
  endforeach()
  set(_cfg_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz/fuzz_cae_config)
  add_custom_command(OUTPUT ${_cfg_fuzz_bin}
    COMMAND ${CORVANE_CFG_CLANGXX} -fsanitize=fuzzer,address,undefined ${_cfg_objects} -lm -o ${_cfg_fuzz_bin}
    DEPENDS ${_cfg_objects}
    COMMENT "Linking fuzz_cae_config with libFuzzer"
    VERBATIM)
  add_custom_target(fuzz_cae_config ALL DEPENDS ${_cfg_fuzz_bin})

  # The seeds are gen_cae_ini's board file and variants of it; the dictionary holds every key.
  # stdout is closed (-close_fd_mask=1): every creation prints the engine's diagnostics.
  set(_cfg_fuzz_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz_cae_config.run)
  corvane_add_test(NAME fuzz_cae_config
    COMMAND sh -c "rm -rf corpus seeds && mkdir -p corpus seeds && \"$1\" seeds cae_ini.dict && \"$2\" -max_total_time=15 -runs=1000000 -max_len=4096 -rss_limit_mb=2048 -close_fd_mask=1 -dict=cae_ini.dict -print_final_stats=1 corpus seeds"
            fuzz_cae_config $<TARGET_FILE:fuzz_cae_config_seeds> ${_cfg_fuzz_bin})
  file(MAKE_DIRECTORY ${_cfg_fuzz_dir})
  set_tests_properties(fuzz_cae_config PROPERTIES WORKING_DIRECTORY ${_cfg_fuzz_dir} TIMEOUT 120)
endif()
