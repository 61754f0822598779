# Python extension modules of the packages `tolvek` and `vinlo`, built when
# VINLO_PYTHON is on (pyproject.toml turns it on for `pip install .`).
#
#   vinlo_python_extension(<name> <package> <source>...)
#
# builds the CPython extension module `<package>.<name>` (for example
# `vinlo_python_extension(vinlo_native vinlo vinlo/src/python/module.cc)` makes
# `vinlo.vinlo_native`) from the given sources, links it with the whole format
# library (vinlo_read vinlo_write vinlo_common tolvek) and the shared host
# runtime, and installs it into the package's folder of the wheel.
#
# Every extension module links the one host runtime, libtolvek_runtime.so, which
# is installed inside the `tolvek` package; each module finds it through an
# rpath relative to its own folder ($ORIGIN, or $ORIGIN/../tolvek from `vinlo`),
# so the process loads it once and all modules charge the same memory counters.
# The logical-type registry, the fork list and the allocator's keep are one for
# the process too, found through each module's note (tolvek/core/process_state.h).

find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)

function(vinlo_python_extension name package)
  Python_add_library(${name} MODULE WITH_SOABI ${ARGN})
  vinlo_link(${name} all OFF)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  string(REPLACE "." "/" package_dir "${package}")
  file(RELATIVE_PATH to_runtime "/${package_dir}" "/tolvek")
  if(to_runtime STREQUAL "")
    set(rpath "$ORIGIN")
  else()
    set(rpath "$ORIGIN/${to_runtime}")
  endif()
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "${rpath}")
  install(TARGETS ${name} LIBRARY DESTINATION ${package_dir})
endfunction()

install(TARGETS tolvek_runtime LIBRARY DESTINATION tolvek)

# Each module loads libtolvek_cxx_tls.so beside the runtime when it loads, so
# that no thread allocates the C++ runtime's thread-local block when a call
# throws (tolvek/python/cxx_tls/cxx_tls.cc). It is no part of any module: the
# loader may refuse it, and a module must load all the same.
add_library(tolvek_cxx_tls SHARED ${PROJECT_SOURCE_DIR}/tolvek/python/cxx_tls/cxx_tls.cc)
install(TARGETS tolvek_cxx_tls LIBRARY DESTINATION tolvek)

# The vector library's own module: Vector, Morsel, the capsule table, memory stats.
file(GLOB TOLVEK_PYTHON_SRC CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tolvek/python/*.cc)
vinlo_python_extension(_native tolvek ${TOLVEK_PYTHON_SRC})

include(${PROJECT_SOURCE_DIR}/vinlo/src/python/extension.cmake OPTIONAL)
