# Extra targets of the core tests.
#
# Two shared objects built separately from one source, each with its own copy
# of the registry code, of the fork list and of the release allocator, as each
# Python module carries one; the tests load both privately and expect one
# registry and one fork list. Entry points: registry_intern_<side>,
# registry_lock_<side> and registry_unlock_<side> (a mutex of the rank given,
# 0 or the allocator's), registry_alloc_<side> and registry_free_<side>. Built
# without the library's targets, they take its link option by hand: a module
# that carries the fork list stays loaded once loaded.
# A third, c, is a build of another layout: its allocator's table has an
# entry for each 64 KiB, and it must keep its blocks in a keep of its own.
foreach(side a b c)
  add_library(core_registry_${side} SHARED ${CMAKE_CURRENT_LIST_DIR}/modules/registry_module.cc
              ${PROJECT_SOURCE_DIR}/tolvek/core/fork_safe_mutex.cc ${PROJECT_SOURCE_DIR}/tolvek/core/vector_alloc.cc
              ${PROJECT_SOURCE_DIR}/tolvek/core/block_keep.cc ${PROJECT_SOURCE_DIR}/tolvek/core/process_state.cc)
  target_include_directories(core_registry_${side} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(core_registry_${side} PRIVATE SIDE=${side})
  target_link_libraries(core_registry_${side} PRIVATE ${CMAKE_DL_LIBS})
  target_link_options(core_registry_${side} PRIVATE LINKER:-z,nodelete)
  add_dependencies(core_tests core_registry_${side})
endforeach()
target_compile_definitions(core_registry_c PRIVATE TOLVEK_KEEP_ENTRY_SHIFT=16)

# b again, given a run path by patchelf after the link, as auditwheel does to
# a wheel's modules: the program headers grow, and the notes move to a segment
# of their own.
# Without patchelf (scripts/setup.sh --test installs it) the test that loads
# it fails, saying so.
find_program(VINLO_PATCHELF patchelf)
set(core_registry_moved "")
if(VINLO_PATCHELF)
  set(core_registry_moved ${CMAKE_CURRENT_BINARY_DIR}/core_registry_moved.so)
  string(REPEAT "/rewritten" 24 core_registry_run_path)
  add_custom_command(OUTPUT ${core_registry_moved}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:core_registry_b> ${core_registry_moved}
    COMMAND ${VINLO_PATCHELF} --set-soname core_registry_moved.so --set-rpath ${core_registry_run_path}
            ${core_registry_moved}
    DEPENDS core_registry_b VERBATIM)
  add_custom_target(core_registry_moved DEPENDS ${core_registry_moved})
  add_dependencies(core_tests core_registry_moved)
endif()

# A module that links the library through its CMake target, as a program's
# plug-in does, which the tests load, use and close (dlclose). Entry point:
# closed_module_use.
add_library(core_closed_module SHARED ${CMAKE_CURRENT_LIST_DIR}/modules/closed_module.cc)
vinlo_link(core_closed_module core ON)
add_dependencies(core_tests core_closed_module)

# Subprocess probes: the allocator reads its trace settings once per process,
# so trace and accounting checks run in a fresh process with chosen variables.
add_executable(core_alloc_probe ${CMAKE_CURRENT_LIST_DIR}/probes/alloc_probe.cc)
vinlo_link(core_alloc_probe core ON)
# The same probe in a process where no image defines the accounting hooks.
add_executable(core_alloc_probe_nohooks ${CMAKE_CURRENT_LIST_DIR}/probes/alloc_probe.cc)
target_link_libraries(core_alloc_probe_nohooks PRIVATE tolvek_testing)
target_compile_definitions(core_alloc_probe_nohooks PRIVATE ALLOC_PROBE_NO_HOOKS=1)
add_dependencies(core_tests core_alloc_probe core_alloc_probe_nohooks)

target_compile_definitions(core_tests PRIVATE
  CORE_REGISTRY_A="$<TARGET_FILE:core_registry_a>"
  CORE_REGISTRY_B="$<TARGET_FILE:core_registry_b>"
  CORE_REGISTRY_C="$<TARGET_FILE:core_registry_c>"
  CORE_REGISTRY_MOVED="${core_registry_moved}"
  CORE_CLOSED_MODULE="$<TARGET_FILE:core_closed_module>"
  CORE_ALLOC_PROBE="$<TARGET_FILE:core_alloc_probe>"
  CORE_ALLOC_PROBE_NOHOOKS="$<TARGET_FILE:core_alloc_probe_nohooks>")

# The tests run once more all in one process, as a developer runs the binary:
# no test may depend on what the ones before left kept or held.
add_test(NAME core_tests_in_one_process COMMAND core_tests)
