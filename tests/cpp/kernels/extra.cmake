# Extra tests of the kernel tests: the build refuses fast-math for the
# kernels, both when the project is configured with such a flag and when a
# comparison kernel is compiled with one.
foreach(flag -ffast-math -Ofast -ffinite-math-only)
  string(REPLACE "-" "" flag_name "${flag}")
  add_test(NAME kernels_configure_refuses_${flag_name}
           COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${PROJECT_BINARY_DIR}/refuse_${flag_name}
                   -G ${CMAKE_GENERATOR} "-DCMAKE_CXX_FLAGS=${flag}" -DVINLO_TESTS=OFF -DVINLO_BENCH=OFF
                   -DVINLO_EXAMPLES=OFF)
  set_tests_properties(kernels_configure_refuses_${flag_name} PROPERTIES
                       PASS_REGULAR_EXPRESSION "${flag} is refused")
  add_test(NAME kernels_compile_refuses_${flag_name}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 ${flag} -fsyntax-only -I${PROJECT_SOURCE_DIR}
                   ${PROJECT_SOURCE_DIR}/tolvek/kernels/compare_simd.cc)
  set_tests_properties(kernels_compile_refuses_${flag_name} PROPERTIES
                       PASS_REGULAR_EXPRESSION "must not be built with fast-math")
endforeach()
