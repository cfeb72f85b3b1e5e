# Echo canceller (with its coefficient file) and the reference delay estimator.
add_library(corvane_cae_aec STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/ivEC_Neon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ivECCommonCal.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ivDelayEst.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fftw_webrtc.cpp)
target_include_directories(corvane_cae_aec PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The per-hop loops are written four lanes wide for the compiler to vectorise.
target_compile_options(corvane_cae_aec PRIVATE -O3)
target_link_libraries(corvane_cae_aec PUBLIC corvane_cae_base)
target_link_libraries(corvane_cae INTERFACE corvane_cae_aec)
