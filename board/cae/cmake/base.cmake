# Foundations of the array engine: configuration, FFT layer, DSP math, band filter
# bank, multichannel STFT, output gain control and the OM-LSA speech-presence estimator.
add_library(corvane_cae_base STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../ini_section.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ivCAEConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ivFFT.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../fft_float32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ivMath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../filterbank.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../MC_STFT.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ivAGC.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ivAGC4MicTV.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../VadByOmlsa.cpp)
target_include_directories(corvane_cae_base PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
# The transforms and per-bin loops are written for the compiler to vectorise.
target_compile_options(corvane_cae_base PRIVATE -O3)
target_link_libraries(corvane_cae_base PUBLIC m)
target_link_libraries(corvane_cae INTERFACE corvane_cae_base)
