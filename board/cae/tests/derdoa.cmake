# Tests of the dereverberation and of the direction estimators.
corvane_add_gtest(test_der_params SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_der_params.cpp
                  LIBS corvane_cae_der)
corvane_add_gtest(test_der_scene SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_der_scene.cpp
                  LIBS corvane_cae_der corvane_scene)
corvane_add_gtest(test_doa_planar SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_doa_planar.cpp
                  LIBS corvane_cae_doa)
corvane_add_gtest(test_doa_ula SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_doa_ula.cpp
                  LIBS corvane_cae_doa)
corvane_add_gtest(test_doa_scene SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_doa_scene.cpp
                  LIBS corvane_cae_doa corvane_scene)

# numpy references: each script runs its dump program and recomputes from the formulas.
add_executable(ref_der_dump ${CMAKE_CURRENT_LIST_DIR}/ref_der_dump.cpp)
target_link_libraries(ref_der_dump PRIVATE corvane_cae_der)
corvane_add_pytest(ref_der_rls ${CMAKE_CURRENT_LIST_DIR}/ref_der_rls.py
                   ARGS $<TARGET_FILE:ref_der_dump>)
add_executable(ref_doa_dump ${CMAKE_CURRENT_LIST_DIR}/ref_doa_dump.cpp)
target_link_libraries(ref_doa_dump PRIVATE corvane_cae_doa)
corvane_add_pytest(ref_doa_gcc ${CMAKE_CURRENT_LIST_DIR}/ref_doa_gcc.py
                   ARGS $<TARGET_FILE:ref_doa_dump>)

corvane_add_benchmark(bench_der SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_der_bench.cpp
                      LIBS corvane_cae_der)
corvane_add_benchmark(bench_doa SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_doa_bench.cpp
                      LIBS corvane_cae_doa)
