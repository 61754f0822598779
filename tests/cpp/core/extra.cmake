# Extra targets of the core tests.
#
# Two shared objects built separately from one source, each interning logical
# types through its own copy of the registry code; the registry test loads both
# and expects one registry.
foreach(side a b)
  add_library(core_registry_${side} SHARED ${CMAKE_CURRENT_LIST_DIR}/modules/registry_module.cc
              ${PROJECT_SOURCE_DIR}/tolvek/core/fork_safe_mutex.cc)
  target_include_directories(core_registry_${side} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(core_registry_${side} PRIVATE REGISTRY_ENTRY=registry_intern_${side})
  add_dependencies(core_tests core_registry_${side})
endforeach()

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
  CORE_ALLOC_PROBE="$<TARGET_FILE:core_alloc_probe>"
  CORE_ALLOC_PROBE_NOHOOKS="$<TARGET_FILE:core_alloc_probe_nohooks>")
