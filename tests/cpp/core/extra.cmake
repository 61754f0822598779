# Extra targets of the core tests.
#
# Shared objects built separately from one source, each with its own copy of
# the registry code, of the fork list and of the release allocator, as each
# Python module carries one; the tests load them privately and expect one
# registry and one fork list. Entry points: registry_intern_<side>,
# registry_lock_<side> and registry_unlock_<side> (a mutex of the rank given,
# 0 or the allocator's), registry_alloc_<side> and registry_free_<side>. Built
# without the library's targets, they take its link option by hand: a module
# that carries the fork list stays loaded once loaded.
# c, d, e and f are copies that must keep their blocks in a keep of their own:
# c a build of another layout (its allocator's table has an entry for each
# 64 KiB), d of other rules of the keep, e of other rules of the fork list and
# the registry, f of other sources of the state.
# g's note designates, in place of its anchor, a decoy that has an anchor's
# look in memory that is read-only once g is relocated; h's a place 1 GiB
# past that decoy, outside every segment of h.
# l is linked without -z nodelete, as a plug-in built by hand may be.
set(core_state_sources ${PROJECT_SOURCE_DIR}/tolvek/core/fork_safe_mutex.cc
    ${PROJECT_SOURCE_DIR}/tolvek/core/vector_alloc.cc ${PROJECT_SOURCE_DIR}/tolvek/core/block_keep.cc
    ${PROJECT_SOURCE_DIR}/tolvek/core/process_state.cc)
foreach(side a b c d e f g h l)
  add_library(core_registry_${side} SHARED ${CMAKE_CURRENT_LIST_DIR}/modules/registry_module.cc ${core_state_sources})
  target_include_directories(core_registry_${side} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(core_registry_${side} PRIVATE SIDE=${side})
  target_link_libraries(core_registry_${side} PRIVATE ${CMAKE_DL_LIBS})
  if(NOT side STREQUAL "l")
    target_link_options(core_registry_${side} PRIVATE LINKER:-z,nodelete)
  endif()
  add_dependencies(core_tests core_registry_${side})
endforeach()
target_compile_definitions(core_registry_c PRIVATE TOLVEK_KEEP_ENTRY_SHIFT=16)
target_compile_definitions(core_registry_d PRIVATE TOLVEK_KEEP_RULES_VERSION=3)
target_compile_definitions(core_registry_e PRIVATE TOLVEK_STATE_RULES=2)
target_compile_definitions(core_registry_f PRIVATE TOLVEK_STATE_SOURCES=1)
target_compile_definitions(core_registry_g PRIVATE REGISTRY_DECOY TOLVEK_NOTED_ANCHOR="registry_decoy")
target_compile_definitions(core_registry_h PRIVATE REGISTRY_DECOY TOLVEK_NOTED_ANCHOR="registry_decoy+0x40000000")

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

# A program with the core's code of its own, built as a position-dependent
# and as a position-independent executable, each rewritten by patchelf after
# the link as Nix and conda rewrite programs: a run path longer than the room
# for it, or one more needed library. It loads b and checks its own data
# untouched, one state, blocks crossing both ways and forks beside b's
# threads. Argument: b's path.
set(core_rewritten_programs "")
foreach(kind pie nopie)
  add_executable(core_program_${kind} ${CMAKE_CURRENT_LIST_DIR}/probes/rewritten_program.cc ${core_state_sources})
  target_include_directories(core_program_${kind} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_compile_definitions(core_program_${kind} PRIVATE TOLVEK_FAULT_INJECTION=1)
  target_link_libraries(core_program_${kind} PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(core_tests core_program_${kind})
endforeach()
set_target_properties(core_program_nopie PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(core_program_nopie PRIVATE -fno-pie)
target_link_options(core_program_nopie PRIVATE -no-pie)
target_compile_options(core_program_pie PRIVATE -fPIE)
target_link_options(core_program_pie PRIVATE -pie)
if(VINLO_PATCHELF)
  foreach(kind pie nopie)
    foreach(rewrite rpath needed)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/core_program_${kind}_${rewrite})
      if(rewrite STREQUAL "rpath")
        set(edit --set-rpath ${core_registry_run_path})
      else()
        set(edit --add-needed libutil.so.1)
      endif()
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:core_program_${kind}> ${out}
        COMMAND ${VINLO_PATCHELF} ${edit} ${out}
        DEPENDS core_program_${kind} VERBATIM)
      list(APPEND core_rewritten_programs ${out})
    endforeach()
  endforeach()
  add_custom_target(core_rewritten_programs DEPENDS ${core_rewritten_programs})
  add_dependencies(core_tests core_rewritten_programs)
endif()
string(REPLACE ";" "," core_rewritten_list "${core_rewritten_programs}")

# A program without the library, which loads the modules above: g or h alone,
# or l first, then b, l closed and forks beside b's threads. Arguments: what to do
# and the modules' paths.
add_executable(core_host_probe ${CMAKE_CURRENT_LIST_DIR}/probes/host_probe.cc)
target_include_directories(core_host_probe PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
target_link_libraries(core_host_probe PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(core_tests core_host_probe)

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
  CORE_REGISTRY_D="$<TARGET_FILE:core_registry_d>"
  CORE_REGISTRY_E="$<TARGET_FILE:core_registry_e>"
  CORE_REGISTRY_F="$<TARGET_FILE:core_registry_f>"
  CORE_REGISTRY_G="$<TARGET_FILE:core_registry_g>"
  CORE_REGISTRY_H="$<TARGET_FILE:core_registry_h>"
  CORE_REGISTRY_L="$<TARGET_FILE:core_registry_l>"
  CORE_REWRITTEN_PROGRAMS="${core_rewritten_list}"
  CORE_HOST_PROBE="$<TARGET_FILE:core_host_probe>"
  CORE_REGISTRY_MOVED="${core_registry_moved}"
  CORE_CLOSED_MODULE="$<TARGET_FILE:core_closed_module>"
  CORE_ALLOC_PROBE="$<TARGET_FILE:core_alloc_probe>"
  CORE_ALLOC_PROBE_NOHOOKS="$<TARGET_FILE:core_alloc_probe_nohooks>")

# The tests run once more all in one process, as a developer runs the binary:
# no test may depend on what the ones before left kept or held.
add_test(NAME core_tests_in_one_process COMMAND core_tests)
