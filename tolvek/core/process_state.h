// What the process shares, however many copies of the library it loads: the
// fork list (fork_safe_mutex.h), the registry of logical types
// (logical_type.h) and the keep of large blocks (block_keep.h). A program
// and each module it loads may carry a copy of this code, linked and loaded
// any way (RTLD_DEEPBIND, hidden symbols, a version script, a program that
// exports nothing): all find one state, in one way, through no symbol.
//
// Each copy's object carries a note (PT_NOTE, name "tolvek") holding a
// fingerprint of the state's layout, its rules and its sources, and where the
// copy's anchor lies from the object's ELF header as the linker placed it. The
// anchor is a hidden object that holds a mark and its own address beside the
// pointer to the state: a word is read or written as another copy's pointer
// only once it lies inside a writable segment of that copy's object, outside
// the part the loader makes read-only after relocation, and the mark and
// address beside it prove it an anchor (proven_anchor in process_state.cc,
// the one place that decides). Tools that rewrite an object's headers
// (patchelf, as auditwheel runs it on a wheel's modules, and as Nix and conda
// run it on programs) may move its notes, and in a program may put a segment
// of their own in front of the ELF header, which then no longer starts the
// first segment; they never move the linker's segments. So the header is the
// start of one of them, and the anchor is the one place so found that proves
// itself.
//
// At load (a constructor) and on first use a copy walks the loaded objects'
// program headers (dl_iterate_phdr, under the loader's lock): the first object
// in load order whose note carries this copy's fingerprint and leads to a
// proven anchor holds the state, which the first copy to look maps itself,
// all-zero, and never unmaps; every copy that finds it keeps it in its own
// anchor too, so that the next object in order still holds it if the first is
// unloaded. The state's parts are all valid as all-zero bytes.
//
// Which copies share it: those of one link namespace (dlmopen makes another,
// and a statically linked program's dlopen another still) whose fingerprint
// is this one. The fingerprint covers every size, offset and constant a copy
// reads of another's state, the rules versions, whether the copy is built for
// AddressSanitizer, and a hash of the sources that read or write the state
// (cmake/state_sources.cmake), made by the build: a copy of another
// version whose state's sources differ in any byte keeps its own; a copy of
// the same sources built with other settings (Release beside RelWithDebInfo,
// a ThreadSanitizer build) reads the state alike and shares it. A copy that
// keeps its own reads none of the others' state: a block must not cross to
// it, nor a logical type be compared with one of its.
#pragma once

#include <atomic>
#include <cstdint>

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

// A copy's pointer to the process's state, between its proof: kAnchorMark
// before it, its own address after it, both fixed before any code of its
// object runs (the address by the loader's relocation).
struct ProcessAnchor {
  uint64_t mark;
  std::atomic<ProcessState*> state;
  const ProcessAnchor* self;
};

inline constexpr uint64_t kAnchorMark = 0x726f68636e61766bu;  // "kvanchor"

// Found through the notes when the anchor is not yet set; null where the
// state could not be mapped.
ProcessState* find_process_state() noexcept;

// The proven anchor that a loaded object's note leads to for a copy of this
// fingerprint, or null.
ProcessAnchor* noted_anchor(const dl_phdr_info* info) noexcept;

}  // namespace tolvek::detail

// This copy's anchor. Hidden, so that the note's distance to it is fixed when
// this copy's object is linked.
extern "C" __attribute__((visibility("hidden"))) tolvek::detail::ProcessAnchor tolvek_process_anchor;

namespace tolvek::detail {

// The process's state, or null where none could be mapped.
inline ProcessState* process_state() noexcept {
  ProcessState* s = tolvek_process_anchor.state.load(std::memory_order_acquire);
  return s != nullptr ? s : find_process_state();
}

}  // namespace tolvek::detail
