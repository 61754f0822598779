// What the process shares, however many copies of the library it loads: the
// fork list (fork_safe_mutex.h), the registry of logical types
// (logical_type.h) and the keep of large blocks (block_keep.h). A program
// and each module it loads may carry a copy of this code, linked and loaded
// any way (RTLD_DEEPBIND, hidden symbols, a version script, a program that
// exports nothing): all find one state, in one way, through no symbol.
//
// Each copy's object carries a note (PT_NOTE, name "tolvek") holding a
// fingerprint of the state's layout and rules and where the copy's anchor, a
// hidden pointer, lies from the object's ELF header (a tool that rewrites the
// object's headers may move the note). At load (a constructor) and on first use a copy
// walks the loaded objects' program headers (dl_iterate_phdr, under the
// loader's lock): the first object in load order whose note carries this
// copy's fingerprint holds the state, which the first copy to look maps
// itself, all-zero, and never unmaps; every copy that finds it keeps it in its
// own anchor too, so that the next object in order still holds it if the
// first is unloaded. The state's parts are all valid as all-zero bytes.
//
// Which copies share it: those of one link namespace (dlmopen makes another,
// and a statically linked program's dlopen another still) whose fingerprint
// is this one. A copy built from other sources, or with other settings (a
// sanitizer build beside a release one), has a state of its own and reads
// none of the others' memory: a block must not cross to it, nor a logical
// type be compared with one of its.
#pragma once

#include <atomic>

#include "tolvek/core/block_keep.h"
#include "tolvek/core/fork_safe_mutex.h"
#include "tolvek/core/logical_type.h"

struct dl_phdr_info;

namespace tolvek::detail {

struct ProcessState {
  ForkListState fork_list;
  LogicalTypeRegistry logical_types;
  tolvek_keep::Keep keep;
};

// Found through the notes when the anchor is not yet set; null where the
// state could not be mapped.
ProcessState* find_process_state() noexcept;

// The anchor that a loaded object's note designates for a copy of this
// fingerprint, or null.
std::atomic<ProcessState*>* noted_anchor(const dl_phdr_info* info) noexcept;

}  // namespace tolvek::detail

// This copy's pointer to the process's state. Hidden, so that the note's
// distance to it is fixed when this copy's object is linked.
extern "C" __attribute__((visibility("hidden"))) std::atomic<tolvek::detail::ProcessState*>
    tolvek_process_anchor;

namespace tolvek::detail {

// The process's state, or null where none could be mapped.
inline ProcessState* process_state() noexcept {
  ProcessState* s = tolvek_process_anchor.load(std::memory_order_acquire);
  return s != nullptr ? s : find_process_state();
}

}  // namespace tolvek::detail
