# The copies of the library in one process share what it keeps for the whole
# process when their fingerprints agree (tolvek/core/process_state.h). The
# fingerprint holds a hash of every source that reads or writes that state or
# decides what crosses between copies, made here, so that no rule of it can
# change without a new fingerprint: a copy built from other bytes of these
# files keeps a state of its own. process_state.cc includes the header made
# here; a build that compiles it carries the folder on its include path.
set(TOLVEK_STATE_SOURCES
  tolvek/core/process_state.h tolvek/core/process_state.cc
  tolvek/core/fork_safe_mutex.h tolvek/core/fork_safe_mutex.cc
  tolvek/core/logical_type.h
  tolvek/core/block_keep.h tolvek/core/block_keep.cc
  tolvek/core/vector_alloc.h tolvek/core/vector_alloc.cc)
set(tolvek_state_listing "")
foreach(source ${TOLVEK_STATE_SOURCES})
  file(SHA256 ${PROJECT_SOURCE_DIR}/${source} source_hash)
  string(APPEND tolvek_state_listing "${source} ${source_hash}\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
endforeach()
string(SHA256 tolvek_state_hash "${tolvek_state_listing}")
string(SUBSTRING ${tolvek_state_hash} 0 16 tolvek_state_hash)
set(TOLVEK_STATE_INCLUDE ${PROJECT_BINARY_DIR}/generated)
# Written only when it changes, so that an unchanged hash rebuilds nothing.
file(CONFIGURE OUTPUT ${TOLVEK_STATE_INCLUDE}/tolvek/core/state_sources.h CONTENT
"// Made by cmake/state_sources.cmake: a hash of the sources that read or write
// the process's state. A test builds a copy of other sources by defining it.
#pragma once
#ifndef TOLVEK_STATE_SOURCES
#define TOLVEK_STATE_SOURCES 0x${tolvek_state_hash}u
#endif
" @ONLY)
include_directories(${TOLVEK_STATE_INCLUDE})
