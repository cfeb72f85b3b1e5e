# Dereverberation stage.
add_library(corvane_cae_der STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../DerByAwpe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../DerByAwpe_rls.cpp)
target_include_directories(corvane_cae_der PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(corvane_cae_der PUBLIC corvane_cae_base)
# Per-bin loops over four-bin lanes are written for the compiler to vectorise.
target_compile_options(corvane_cae_der PRIVATE -O3)
target_link_libraries(corvane_cae INTERFACE corvane_cae_der)
