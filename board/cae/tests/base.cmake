# Tests of the engine foundations: configuration, FFT layer, DSP math, band filter
# bank, STFT, gain control and OM-LSA estimator.
corvane_add_gtest(test_base_unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_base_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_base_fft.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_base_math.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_base_filterbank.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_base_agc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_base_stft.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_base_vad.cpp
  LIBS corvane_cae_base)

# numpy/scipy references: a driver runs the code on the scripts' inputs.
add_executable(test_base_refdriver ${CMAKE_CURRENT_LIST_DIR}/test_base_refdriver.cpp)
target_link_libraries(test_base_refdriver PRIVATE corvane_cae_base)
foreach(topic fft stft vad math)
  corvane_add_pytest(test_base_ref_${topic} ${CMAKE_CURRENT_LIST_DIR}/ref_base_${topic}.py
                     ARGS $<TARGET_FILE:test_base_refdriver>)
endforeach()

# Creation from configurations out of range, missing, empty or binary, through the flat interface.
corvane_add_gtest(test_base_config_ranges
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_base_config_ranges.cpp
  LIBS corvane_cae_engine corvane_gen_cae_ini)
