# Echo canceller and reference delay estimator.
corvane_add_gtest(test_aec_state SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_aec_state.cpp
                  LIBS corvane_cae_aec)
corvane_add_gtest(test_aec_coef SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_aec_coef.cpp
                  LIBS corvane_cae_aec)
corvane_add_gtest(test_aec_erle SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_aec_erle.cpp
                  LIBS corvane_aec_scene)
corvane_add_gtest(test_aec_delay SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_aec_delay.cpp
                  LIBS corvane_cae_aec corvane_scene)

# numpy reference: the script runs the dump program and recomputes every hop.
add_executable(ref_aec_dump ${CMAKE_CURRENT_SOURCE_DIR}/ref_aec_dump.cpp)
target_link_libraries(ref_aec_dump PRIVATE corvane_aec_scene)
corvane_add_pytest(ref_aec_model ${CMAKE_CURRENT_SOURCE_DIR}/ref_aec_model.py
                   ARGS $<TARGET_FILE:ref_aec_dump>)
