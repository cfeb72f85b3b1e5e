# Direction-of-arrival estimators: the planar one the engine runs and the linear-array one.
add_library(corvane_cae_doa STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../PlanarArrayDoaEst.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../PlanarArrayDoaEst_stat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ULA_DOA_Estimator.cpp)
target_include_directories(corvane_cae_doa PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(corvane_cae_doa PUBLIC corvane_cae_base)
target_compile_options(corvane_cae_doa PRIVATE -O3)
target_link_libraries(corvane_cae INTERFACE corvane_cae_doa)
