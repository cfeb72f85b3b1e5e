# Beamforming chain of the array engine: fixed beams, CGMM masks, the two-stage multi-beam
# sidelobe canceller with output-beam selection, the post-filter, and the geometry tables
# that tools/gen_geometry designs for the six-microphone circle.
add_library(corvane_cae_beam STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../ArrayGeometryTables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../FixBeam.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../CGMM.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../GSC.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../MultiGSC.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ivPostFilter.cpp)
target_include_directories(corvane_cae_beam PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
# The per-bin loops are written for the compiler to vectorise.
target_compile_options(corvane_cae_beam PRIVATE -O3)
target_link_libraries(corvane_cae_beam PUBLIC corvane_cae_base)
target_link_libraries(corvane_cae INTERFACE corvane_cae_beam)
