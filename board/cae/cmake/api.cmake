# The array engine's flat interface (ivCAE.h and its types) for callers such as the board daemon,
# which link the engine itself separately.
add_library(corvane_cae_api INTERFACE)
target_include_directories(corvane_cae_api INTERFACE ${CMAKE_CURRENT_LIST_DIR}/..)
