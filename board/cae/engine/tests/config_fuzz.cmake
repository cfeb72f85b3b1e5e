# Fuzzing of engine creation from cae.ini text: the text through CAECreate, a few blocks of audio
# through the steps, then CAEDel, built from the engine libraries' own sources (taken from the
# targets, wherever their files live).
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
# The fuzzer reads files with the tests' configuration records.
get_target_property(_inc corvane_cae_test_util INTERFACE_INCLUDE_DIRECTORIES)
list(APPEND _cfg_includes ${_inc})
list(REMOVE_DUPLICATES _cfg_sources)
list(REMOVE_DUPLICATES _cfg_includes)

# Comparisons are traced where the text is parsed and checked; in the signal stages they only slow
# every run down. The seeds are gen_cae_ini's board file and variants of it; the dictionary holds
# every key. stdout is closed (-close_fd_mask=1): every creation prints the engine's diagnostics.
corvane_add_fuzzer(fuzz_cae_config
  SOURCES ${_cfg_sources}
  INCLUDES ${_cfg_includes}
  SEEDS fuzz_cae_config_seeds
  SEED_ARGS cae_ini.dict
  FLAGS -fno-strict-aliasing
  LINK_FLAGS -lm
  ARGS -runs=1000000 -max_len=4096 -close_fd_mask=1 -dict=cae_ini.dict
  TRACE_CMP_ONLY fuzz_cae_config ini_section ivCAEConfig ivCAE ivCAEEngine)
