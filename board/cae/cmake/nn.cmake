# Neural suppression stage: model loader, quantisation tools, layer operators, 8-bit matrix kernels,
# the network (MlpAES2MicTV) and the transfer-function beamformer (RTF).
add_library(corvane_cae_nn STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../NNRes_Loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ivfsmn_quan_tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../operator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../1FrameInput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../MlpFsmn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ivRTF.cpp)
target_include_directories(corvane_cae_nn PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
# The kernels are plain lane loops written for the vectoriser; 32-bit accumulators are turned into
# floats in the same buffers, so type-based alias assumptions are switched off.
target_compile_options(corvane_cae_nn PRIVATE -O3 -fno-strict-aliasing)
target_link_libraries(corvane_cae_nn PUBLIC corvane_cae_base)
target_link_libraries(corvane_cae INTERFACE corvane_cae_nn)
