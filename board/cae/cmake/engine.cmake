# The assembled array engine: the CAEEngine pipeline (both halves and the single-call form) and
# the flat C interface of ivCAE.h over it. The board daemon links it as corvane_cae_engine.
add_library(corvane_cae_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../ivCAE.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ivCAEEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ivCAEStep1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ivCAEStep2.cpp)
target_include_directories(corvane_cae_engine PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
# The per-bin loops of the steps are written for the compiler to vectorise.
target_compile_options(corvane_cae_engine PRIVATE -O3)
target_link_libraries(corvane_cae_engine
  PUBLIC corvane_cae_api corvane_cae_base corvane_cae_aec corvane_cae_der corvane_cae_doa corvane_cae_beam
          corvane_cae_nn)
target_link_libraries(corvane_cae INTERFACE corvane_cae_engine)
