#include "tolvek/core/process_state.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#if TOLVEK_KEEP_ASAN
#include <sanitizer/lsan_interface.h>
#endif

std::atomic<tolvek::detail::ProcessState*> tolvek_process_anchor{nullptr};

namespace tolvek::detail {

// How a copy reads the fork list and the registry, beyond their layout: what
// a field's values mean (a once's states, a lock's rank, the order of a list),
// and when a part of them is read without a lock. Change it with any such
// change, as tolvek_keep::kRulesVersion with the keep's: two copies then never
// share a state they read differently.
inline constexpr uint64_t kStateRules = 1;

// Every size, offset and constant a copy reaches through another copy's
// state, and its rules.
struct ProcessLayout {
  static constexpr uint64_t mix(uint64_t h, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 0x100000001b3u;
    }
    return h;
  }

  static constexpr uint64_t fingerprint() {
    using tolvek_keep::BlockEntry;
    using tolvek_keep::Keep;
    const uint64_t values[] = {
        kStateRules, sizeof(ProcessState), alignof(ProcessState), offsetof(ProcessState, fork_list),
        offsetof(ProcessState, logical_types), offsetof(ProcessState, keep),
        // The fork list and what it links.
        sizeof(ForkListState), offsetof(ForkListState, mutexes), offsetof(ForkListState, onces),
        offsetof(ForkListState, busy), offsetof(ForkListState, armed), offsetof(ForkListState, taken),
        offsetof(ForkListState, holding), sizeof(ForkSafeMutex), offsetof(ForkSafeMutex, mutex_),
        offsetof(ForkSafeMutex, below_innermost_), offsetof(ForkSafeMutex, listed_),
        offsetof(ForkSafeMutex, next_), kForkRankAllocator, sizeof(ForkSafeOnce), offsetof(ForkSafeOnce, state_),
        offsetof(ForkSafeOnce, listed_), offsetof(ForkSafeOnce, next_), offsetof(ForkSafeOnce, made_),
        offsetof(ForkSafeOnce, made_size_), ForkSafeOnce::kRunning, ForkSafeOnce::kDone,
        // The registry and its entries.
        sizeof(LogicalTypeRegistry), offsetof(LogicalTypeRegistry, mutex), offsetof(LogicalTypeRegistry, first),
        offsetof(LogicalTypeRegistry, last), sizeof(LogicalTypeRun), offsetof(LogicalTypeRun, next),
        offsetof(LogicalTypeRun, used), offsetof(LogicalTypeRun, entries), LogicalTypeRun::kEntries,
        sizeof(LogicalType),
        // The keep.
        sizeof(Keep), offsetof(Keep, leaves), offsetof(Keep, mu), offsetof(Keep, by_size), offsetof(Keep, filled),
        offsetof(Keep, oldest), offsetof(Keep, newest), offsetof(Keep, kept), offsetof(Keep, kept_blocks),
        offsetof(Keep, mapped), offsetof(Keep, held_peak), offsetof(Keep, held_peak_before),
        offsetof(Keep, window_at), offsetof(Keep, idle_nanos),
        offsetof(Keep, fixed_bound), offsetof(Keep, failed_unmaps), offsetof(Keep, last_now),
        offsetof(Keep, clock_back), sizeof(BlockEntry), offsetof(BlockEntry, start), offsetof(BlockEntry, at),
        offsetof(BlockEntry, bytes), offsetof(BlockEntry, since), offsetof(BlockEntry, size_prev),
        offsetof(BlockEntry, size_next), offsetof(BlockEntry, age_prev), offsetof(BlockEntry, age_next),
        sizeof(tolvek_keep::BlockLeaf), tolvek_keep::kMappedMinShift, tolvek_keep::kNearSpareDivisor,
        tolvek_keep::kGrowDivisor, tolvek_keep::kKeepFloor, tolvek_keep::kIdleNanos, tolvek_keep::kEntryShift,
        tolvek_keep::kLeafShift, tolvek_keep::kAddressBits, tolvek_keep::kClassBits, tolvek_keep::kRulesVersion,
        TOLVEK_KEEP_ASAN};
    uint64_t h = 0xcbf29ce484222325u;
    for (uint64_t v : values) h = mix(h, v);
    return h;
  }
};

static_assert(std::is_standard_layout_v<ProcessState> && std::is_standard_layout_v<ForkSafeMutex> &&
              std::is_standard_layout_v<ForkSafeOnce>);

namespace {

constexpr uint64_t kFingerprint = ProcessLayout::fingerprint();

// The note each copy's object carries: name "tolvek", type kNoteType, and a
// descriptor of three words: the fingerprint, the distance from the second
// word to the copy's anchor, and from the third to the object's ELF header.
// Their difference places the anchor from the header: tools that rewrite an
// object's headers (patchelf, as auditwheel runs it on a wheel's modules)
// move its notes, never its header nor its data.
constexpr uint32_t kNoteType = 0x74617473;  // "stat"
constexpr char kNoteName[] = "tolvek";
constexpr uint32_t kNoteBytes = 24;

// Emits the note (no code): a function only so that the fingerprint reaches
// the assembler as a number.
[[maybe_unused]] __attribute__((used, noinline)) void emit_note() {
  asm volatile(
      ".pushsection .note.tolvek,\"a\",@note\n"
      ".balign 4\n"
      ".hidden __ehdr_start\n"
      ".long 7\n"
      ".long %P0\n"
      ".long %P1\n"
      ".asciz \"tolvek\"\n"
      ".balign 4\n"
      ".quad %P2\n"
      ".quad tolvek_process_anchor - .\n"
      ".quad __ehdr_start - .\n"
      ".popsection\n" ::"i"(kNoteBytes),
      "i"(kNoteType), "i"(kFingerprint));
}

// Zero pages of our own; only those written become resident.
ProcessState* map_state() {
  void* p = mmap(nullptr, sizeof(ProcessState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
#if TOLVEK_KEEP_ASAN
  // The leak checker scans globals, not our mappings: what only the state
  // reaches (the registry's runs) would be reported as leaked.
  __lsan_register_root_region(p, sizeof(ProcessState));
#endif
  return static_cast<ProcessState*>(p);
}

void unmap_state(ProcessState* s) {
#if TOLVEK_KEEP_ASAN
  __lsan_unregister_root_region(s, sizeof(ProcessState));
#endif
  munmap(s, sizeof(ProcessState));
}

// Whether [at, at + bytes) of an object lies in one of its loaded segments
// (writable ones, when `writable`), so that a note there can be read, or an
// anchor written.
bool loaded(const dl_phdr_info* info, ElfW(Addr) at, ElfW(Xword) bytes, bool writable = false) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& seg = info->dlpi_phdr[i];
    if (seg.p_type == PT_LOAD && (!writable || (seg.p_flags & PF_W) != 0) && at >= seg.p_vaddr &&
        bytes <= seg.p_memsz && at - seg.p_vaddr <= seg.p_memsz - bytes) {
      return true;
    }
  }
  return false;
}

// The address of an object's ELF header where it is loaded: that of the
// segment that maps the file from its first byte.
bool header_of(const dl_phdr_info* info, ElfW(Addr)* vaddr) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& seg = info->dlpi_phdr[i];
    if (seg.p_type == PT_LOAD && seg.p_offset == 0) {
      *vaddr = seg.p_vaddr;
      return true;
    }
  }
  return false;
}

struct Election {
  ProcessState* state = nullptr;
  bool refused = false;  // the state could not be mapped
  bool noted = false;    // some object carries a matching note
};

// The first object in load order whose note matches holds the state, made
// here when it has none yet. Runs under the loader's lock (dl_iterate_phdr
// holds it), so that two copies electing at once find one state, and the
// object cannot be unloaded meanwhile.
int elect_in(dl_phdr_info* info, size_t, void* data) {
  auto* e = static_cast<Election*>(data);
  std::atomic<ProcessState*>* anchor = noted_anchor(info);
  if (anchor == nullptr) return 0;
  e->noted = true;
  ProcessState* state = anchor->load(std::memory_order_acquire);
  if (state == nullptr) {
    state = map_state();
    if (state == nullptr) {
      e->refused = true;
      return 1;
    }
    anchor->store(state, std::memory_order_release);
  }
  e->state = state;
  return 1;
}

// Each copy finds the state as its object is loaded, before any call can
// come; a call that comes first (another object's initialiser) finds it then.
__attribute__((constructor)) void find_at_load() { (void)process_state(); }

}  // namespace

std::atomic<ProcessState*>* noted_anchor(const dl_phdr_info* info) noexcept {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& seg = info->dlpi_phdr[i];
    if (seg.p_type != PT_NOTE || !loaded(info, seg.p_vaddr, seg.p_memsz)) continue;
    const uint64_t align = seg.p_align == 8 ? 8 : 4;
    const auto* base = reinterpret_cast<const unsigned char*>(info->dlpi_addr + seg.p_vaddr);
    const uint64_t size = seg.p_memsz;
    uint64_t at = 0;
    while (size - at >= 12) {
      uint32_t head[3];
      std::memcpy(head, base + at, sizeof head);
      const uint64_t name_at = at + 12;
      const uint64_t name_room = (uint64_t{head[0]} + align - 1) & ~(align - 1);
      const uint64_t desc_room = (uint64_t{head[1]} + align - 1) & ~(align - 1);
      if (name_room > size - name_at || desc_room > size - name_at - name_room) break;
      const uint64_t desc_at = name_at + name_room;
      if (head[2] == kNoteType && head[0] == sizeof kNoteName && head[1] == kNoteBytes &&
          std::memcmp(base + name_at, kNoteName, sizeof kNoteName) == 0) {
        uint64_t print, to_anchor, to_header;
        std::memcpy(&print, base + desc_at, 8);
        std::memcpy(&to_anchor, base + desc_at + 8, 8);
        std::memcpy(&to_header, base + desc_at + 16, 8);
        ElfW(Addr) header;
        if (print == kFingerprint && header_of(info, &header)) {
          // anchor - header, modulo 2^64: the third word lies 8 past the second.
          const ElfW(Addr) anchor = header + (to_anchor - to_header - 8);
          using Anchor = std::atomic<ProcessState*>;
          if (anchor % alignof(Anchor) != 0 || !loaded(info, anchor, sizeof(Anchor), true)) return nullptr;
          return reinterpret_cast<Anchor*>(info->dlpi_addr + anchor);
        }
      }
      at = desc_at + desc_room;
    }
  }
  return nullptr;
}

ProcessState* find_process_state() noexcept {
  Election e;
  dl_iterate_phdr(elect_in, &e);
  if (e.state == nullptr && !e.noted && !e.refused) {
    // No object shows a note that places a usable anchor (a loader that
    // reports no notes, or a note that points outside a writable segment of
    // its object): a state of this copy's own.
    ProcessState* mine = map_state();
    if (mine == nullptr) return nullptr;
    ProcessState* expected = nullptr;
    if (!tolvek_process_anchor.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      unmap_state(mine);
      return expected;
    }
    return mine;
  }
  if (e.state != nullptr) tolvek_process_anchor.store(e.state, std::memory_order_release);
  return e.state;
}

LogicalTypeRegistry* shared_logical_types() noexcept {
  ProcessState* s = process_state();
  return s != nullptr ? &s->logical_types : nullptr;
}

}  // namespace tolvek::detail
