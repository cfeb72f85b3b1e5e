# Tests of the beamforming chain (corvane_cae_beam).
corvane_add_gtest(test_beam_stages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_beam_tables.cpp ${CMAKE_CURRENT_LIST_DIR}/test_beam_gsc.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_beam_multigsc.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_beam_cgmm.cpp ${CMAKE_CURRENT_LIST_DIR}/test_beam_postfilter.cpp
  LIBS corvane_cae_beam)

# Numpy reference of the stages over several hops.
add_executable(ref_beam_dump ${CMAKE_CURRENT_LIST_DIR}/ref_beam_dump.cpp)
target_link_libraries(ref_beam_dump PRIVATE corvane_cae_beam)
corvane_add_pytest(ref_beam_stages ${CMAKE_CURRENT_LIST_DIR}/ref_beam_check.py
                   ARGS $<TARGET_FILE:ref_beam_dump>)

# The chain on a synthesised scene (talker, interferer, diffuse noise).
corvane_add_gtest(test_beam_scene
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_beam_scene.cpp
  LIBS corvane_cae_beam corvane_scene)

corvane_add_benchmark(bench_beam SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_beam.cpp LIBS corvane_cae_beam)
