#include "tolvek/core/process_state.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "tolvek/core/state_sources.h"

#if TOLVEK_KEEP_ASAN
#include <sanitizer/lsan_interface.h>
#endif

constinit tolvek::detail::ProcessAnchor tolvek_process_anchor{tolvek::detail::kAnchorMark, {nullptr},
                                                               &tolvek_process_anchor};

namespace tolvek::detail {

// How a copy reads the fork list and the registry, beyond their layout: what
// a field's values mean (a once's states, a lock's rank, the order of a list),
// and when a part of them is read without a lock. Change it with any such
// change, as tolvek_keep::kRulesVersion with the keep's: two copies then never
// share a state they read differently. A test builds a copy of other rules.
#ifndef TOLVEK_STATE_RULES
#define TOLVEK_STATE_RULES 1
#endif
inline constexpr uint64_t kStateRules = TOLVEK_STATE_RULES;

// Every size, offset and constant a copy reaches through another copy's
// state or anchor, its rules and its sources.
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
        kStateRules, TOLVEK_STATE_SOURCES,
        // The anchor, and the state's parts.
        sizeof(ProcessAnchor), offsetof(ProcessAnchor, mark), offsetof(ProcessAnchor, state),
        offsetof(ProcessAnchor, self), kAnchorMark, sizeof(ProcessState), alignof(ProcessState),
        offsetof(ProcessState, fork_list), offsetof(ProcessState, logical_types), offsetof(ProcessState, keep),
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

static_assert(std::is_standard_layout_v<ProcessAnchor> && std::is_standard_layout_v<ProcessState> &&
              std::is_standard_layout_v<ForkSafeMutex> && std::is_standard_layout_v<ForkSafeOnce>);

namespace {

constexpr uint64_t kFingerprint = ProcessLayout::fingerprint();

// The note each copy's object carries: name "tolvek", type kNoteType, and a
// descriptor of three words: the fingerprint, the distance from the second
// word to the copy's anchor, and from the third to the object's ELF header.
// Their difference places the anchor from the header as linked, wherever a
// tool moves the note.
constexpr uint32_t kNoteType = 0x74617473;  // "stat"
constexpr char kNoteName[] = "tolvek";
constexpr uint32_t kNoteBytes = 24;
// What the note designates: a test builds a copy whose note leads to a decoy.
#ifndef TOLVEK_NOTED_ANCHOR
#define TOLVEK_NOTED_ANCHOR "tolvek_process_anchor"
#endif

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
      ".quad " TOLVEK_NOTED_ANCHOR " - .\n"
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

// Whether [at, at + bytes) of an object lies in one of its loaded segments,
// so that a note there can be read.
bool loaded(const dl_phdr_info* info, ElfW(Addr) at, ElfW(Xword) bytes) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& seg = info->dlpi_phdr[i];
    if (seg.p_type == PT_LOAD && at >= seg.p_vaddr && bytes <= seg.p_memsz && at - seg.p_vaddr <= seg.p_memsz - bytes) {
      return true;
    }
  }
  return false;
}

// An aligned word of another object's writable data, read to see whether it
// is an anchor's: until it proves so it may be any of the object's variables,
// which the sanitizers would report as read out of bounds or in a race.
__attribute__((no_sanitize("address", "thread"))) uint64_t word_at(const unsigned char* at) {
  return *reinterpret_cast<const volatile uint64_t*>(at);
}

// The anchor at `at` (an address as linked) of an object, when it is one: it
// lies aligned inside a writable segment of the object and outside the part
// the loader makes read-only after relocation, so it can be read and written,
// and its mark and own address are in place beside the pointer. Nothing else
// of another object is read as an anchor, nor anything written there.
ProcessAnchor* proven_anchor(const dl_phdr_info* info, ElfW(Addr) at) {
  constexpr ElfW(Xword) kBytes = sizeof(ProcessAnchor);
  if (at % alignof(ProcessAnchor) != 0) return nullptr;
  bool writable = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& seg = info->dlpi_phdr[i];
    if (seg.p_type == PT_LOAD && (seg.p_flags & PF_W) != 0 && at >= seg.p_vaddr && kBytes <= seg.p_memsz &&
        at - seg.p_vaddr <= seg.p_memsz - kBytes) {
      writable = true;
    } else if (seg.p_type == PT_GNU_RELRO) {
      // The loader protects it from the start of its first page.
      const ElfW(Addr) from = seg.p_vaddr & ~(static_cast<ElfW(Addr)>(getpagesize()) - 1);
      const ElfW(Addr) size = seg.p_memsz + (seg.p_vaddr - from);
      if (at >= from ? at - from < size : from - at < kBytes) return nullptr;
    }
  }
  if (!writable) return nullptr;
  auto* anchor = reinterpret_cast<ProcessAnchor*>(info->dlpi_addr + at);
  const auto* words = reinterpret_cast<const unsigned char*>(anchor);
  const bool proven = word_at(words + offsetof(ProcessAnchor, mark)) == kAnchorMark &&
                      word_at(words + offsetof(ProcessAnchor, self)) == reinterpret_cast<uintptr_t>(anchor);
  return proven ? anchor : nullptr;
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
  ProcessAnchor* anchor = noted_anchor(info);
  if (anchor == nullptr) return 0;
  e->noted = true;
  ProcessState* state = anchor->state.load(std::memory_order_acquire);
  if (state == nullptr) {
    state = map_state();
    if (state == nullptr) {
      e->refused = true;
      return 1;
    }
    anchor->state.store(state, std::memory_order_release);
  }
  e->state = state;
  return 1;
}

// Each copy finds the state as its object is loaded, before any call can
// come; a call that comes first (another object's initialiser) finds it then.
__attribute__((constructor)) void find_at_load() { (void)process_state(); }

}  // namespace

ProcessAnchor* noted_anchor(const dl_phdr_info* info) noexcept {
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
        if (print == kFingerprint) {
          // anchor - header as linked, modulo 2^64: the third word lies 8 past
          // the second. The header starts one of the linker's segments.
          const ElfW(Addr) from_header = to_anchor - to_header - 8;
          for (ElfW(Half) j = 0; j < info->dlpi_phnum; ++j) {
            const ElfW(Phdr)& load = info->dlpi_phdr[j];
            if (load.p_type != PT_LOAD) continue;
            if (ProcessAnchor* anchor = proven_anchor(info, load.p_vaddr + from_header)) return anchor;
          }
          return nullptr;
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
    // No object shows a note that leads to a proven anchor (a loader that
    // reports no notes, or a tool that rewrote this copy's object past
    // finding): a state of this copy's own.
    ProcessState* mine = map_state();
    if (mine == nullptr) return nullptr;
    ProcessState* expected = nullptr;
    if (!tolvek_process_anchor.state.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      unmap_state(mine);
      return expected;
    }
    return mine;
  }
  if (e.state != nullptr) tolvek_process_anchor.state.store(e.state, std::memory_order_release);
  return e.state;
}

LogicalTypeRegistry* shared_logical_types() noexcept {
  ProcessState* s = process_state();
  return s != nullptr ? &s->logical_types : nullptr;
}

}  // namespace tolvek::detail
