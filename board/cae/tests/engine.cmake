# Tests of the assembled engine and its flat interface.
set(_engine_libs corvane_cae_engine corvane_gen_cae_ini corvane_scene corvane_nn_model_writer)

corvane_add_gtest(test_engine_scene SOURCES test_engine_scene.cpp
  LIBS ${_engine_libs} corvane_demo_measure)
corvane_add_gtest(test_engine_threads SOURCES test_engine_threads.cpp
  LIBS ${_engine_libs})
corvane_add_gtest(test_engine_alloc SOURCES test_engine_alloc.cpp
  LIBS ${_engine_libs})
corvane_add_gtest(test_engine_api SOURCES test_engine_api.cpp
  LIBS ${_engine_libs})
corvane_add_gtest(test_engine_step1 SOURCES test_engine_step1.cpp
  LIBS ${_engine_libs})
corvane_add_gtest(test_engine_step2 SOURCES test_engine_step2.cpp
  LIBS ${_engine_libs})
