# Tests of the neural suppression stage.
set(_nn_cae ${CMAKE_CURRENT_SOURCE_DIR}/..)

corvane_add_gtest(test_nn_loader SOURCES test_nn_loader.cpp LIBS corvane_cae_nn corvane_nn_model_writer)
corvane_add_gtest(test_nn_kernels SOURCES test_nn_kernels.cpp LIBS corvane_cae_nn corvane_nn_model_writer)
corvane_add_gtest(test_nn_ops SOURCES test_nn_ops.cpp LIBS corvane_cae_nn corvane_nn_model_writer)
corvane_add_gtest(test_nn_network SOURCES test_nn_network.cpp LIBS corvane_cae_nn corvane_nn_model_writer)
corvane_add_gtest(test_nn_rtf SOURCES test_nn_rtf.cpp LIBS corvane_cae_nn)

# Forward pass against a numpy forward pass of the same synthetic model.
add_executable(ref_nn_forward_driver ref_nn_forward_driver.cpp)
target_link_libraries(ref_nn_forward_driver PRIVATE corvane_cae_nn)
corvane_add_pytest(ref_nn_forward ${CMAKE_CURRENT_SOURCE_DIR}/ref_nn_forward.py
  ARGS $<TARGET_FILE:nn_model_writer> $<TARGET_FILE:ref_nn_forward_driver> ${CMAKE_CURRENT_BINARY_DIR}/ref_nn_forward)

# Fuzzing of the model loader and the network's model check. The project builds with g++, so the
# libFuzzer binary is compiled directly with clang++ from the sources it needs.
find_program(CORVANE_NN_CLANGXX NAMES clang++-14 clang++)
if(CORVANE_NN_CLANGXX)
  add_executable(fuzz_nn_seeds fuzz_nn_seeds.cpp)
  target_link_libraries(fuzz_nn_seeds PRIVATE corvane_nn_model_writer)
  set(_nn_fuzz_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_nn_loader.cpp
    ${_nn_cae}/NNRes_Loader.cpp ${_nn_cae}/ivfsmn_quan_tool.cpp ${_nn_cae}/operator.cpp
    ${_nn_cae}/1FrameInput.cpp ${_nn_cae}/MlpFsmn.cpp ${_nn_cae}/filterbank.cpp)
  set(_nn_fuzz_headers
    ${_nn_cae}/NNRes_Loader.h ${_nn_cae}/ivfsmn_quan_tool.h ${_nn_cae}/operator.h ${_nn_cae}/1FrameInput.h
    ${_nn_cae}/MlpFsmn.h ${_nn_cae}/filterbank.h ${_nn_cae}/ivCAEConfig.h)
  set(_nn_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz/fuzz_nn_loader)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  add_custom_command(OUTPUT ${_nn_fuzz_bin}
    COMMAND ${CORVANE_NN_CLANGXX} -std=c++17 -g -O1 -fno-strict-aliasing
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${_nn_cae} ${_nn_fuzz_sources} -o ${_nn_fuzz_bin}
    DEPENDS ${_nn_fuzz_sources} ${_nn_fuzz_headers}
    COMMENT "Building fuzz_nn_loader with clang++ and libFuzzer"
    VERBATIM)
  add_custom_target(fuzz_nn_loader ALL DEPENDS ${_nn_fuzz_bin})
  set(_nn_fuzz_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz_nn_loader.run)
  corvane_add_test(NAME fuzz_nn_loader
    COMMAND sh -c "rm -rf corpus seeds && mkdir -p corpus seeds && \"$1\" seeds && \"$2\" -max_total_time=15 -runs=1000000 -max_len=8192 -rss_limit_mb=2048 -print_final_stats=1 corpus seeds"
            fuzz_nn_loader $<TARGET_FILE:fuzz_nn_seeds> ${_nn_fuzz_bin})
  file(MAKE_DIRECTORY ${_nn_fuzz_dir})
  set_tests_properties(fuzz_nn_loader PROPERTIES WORKING_DIRECTORY ${_nn_fuzz_dir} TIMEOUT 120)
endif()
