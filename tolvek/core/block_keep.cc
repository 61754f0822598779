#include "tolvek/core/block_keep.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

#include "tolvek/core/process_state.h"

#if TOLVEK_KEEP_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tolvek_keep {

static_assert(std::is_standard_layout_v<Keep> && std::is_standard_layout_v<BlockEntry>);

namespace {

uint64_t page_bytes() {
  static constinit std::atomic<uint64_t> page{0};
  uint64_t p = page.load(std::memory_order_relaxed);
  if (p == 0) {
    const long got = sysconf(_SC_PAGESIZE);
    p = got > 0 ? static_cast<uint64_t>(got) : 4096;
    page.store(p, std::memory_order_relaxed);  // racing threads store the same
  }
  return p;
}

// Zero pages of our own, of at least `bytes`; only the pages written become
// resident.
void* map_zeroes(uint64_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The process's keep, or null when none could be mapped.
Keep* keep_of_process() {
  tolvek::detail::ProcessState* process = tolvek::detail::process_state();
  return process != nullptr ? &process->keep : nullptr;
}

// ---- pages ------------------------------------------------------------------

uint64_t round_to_pages(uint64_t n) {
  const uint64_t page = page_bytes();
  return n > UINT64_MAX - (page - 1) ? 0 : (n + page - 1) & ~(page - 1);
}

uint64_t now_nanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Under AddressSanitizer each block has a poisoned page on either side, as
// its own allocator's blocks have redzones, a kept block is poisoned whole,
// and a held block past its request (up to its pages, or a larger kept block's
// half again): a read or write past a buffer's end, or of a released one, is
// reported. Nothing of the library writes past its request into a block's
// pages, though tolvek_real_size counts them.
#if TOLVEK_KEEP_ASAN
constexpr uint64_t kRedzonePages = 1;
#else
constexpr uint64_t kRedzonePages = 0;
#endif

void poison(uintptr_t at, uint64_t bytes) {
#if TOLVEK_KEEP_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(at), bytes);
#else
  (void)at;
  (void)bytes;
#endif
}

void unpoison(uintptr_t at, uint64_t bytes) {
#if TOLVEK_KEEP_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(at), bytes);
#else
  (void)at;
  (void)bytes;
#endif
}

// The block at `at` of `bytes` handed out for a request of n bytes: only
// those are unpoisoned.
void hand_out(uintptr_t at, uint64_t n, uint64_t bytes) {
  poison(at, bytes);
  unpoison(at, n);
}

// A block of `bytes` of fresh pages, or null.
uintptr_t map_fresh(uint64_t bytes) {
  const uint64_t redzone = kRedzonePages * page_bytes();
  void* p = mmap(nullptr, bytes + 2 * redzone, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 0;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p) + redzone;
  if (((at + bytes) >> kAddressBits) != 0) {  // out of the table's reach
    munmap(p, bytes + 2 * redzone);
    return 0;
  }
  poison(at - redzone, redzone);
  poison(at + bytes, redzone);
  return at;
}

bool unmap(uintptr_t at, uint64_t bytes) {
  const uint64_t redzone = kRedzonePages * page_bytes();
  unpoison(at - redzone, bytes + 2 * redzone);
  return munmap(reinterpret_cast<void*>(at - redzone), bytes + 2 * redzone) == 0;
}

// The block at `at` of `bytes`, one mapping of ours, made `want` bytes long
// by the kernel with its pages, moved whole where it cannot grow in place: its
// new address, or 0 with the block as it was (*gone false) or unmapped (*gone
// true, where the kernel moved it out of the table's reach). mremap leaves no
// moment when any of the range is unmapped, and refuses a range that is not
// one mapping.
uintptr_t resize(uintptr_t at, uint64_t bytes, uint64_t want, bool* gone) {
  const uint64_t redzone = kRedzonePages * page_bytes();
  unpoison(at - redzone, bytes + 2 * redzone);  // the shadow does not move with the pages
  void* moved = mremap(reinterpret_cast<void*>(at - redzone), bytes + 2 * redzone, want + 2 * redzone,
                       MREMAP_MAYMOVE);
  *gone = false;
  if (moved == MAP_FAILED) {
    poison(at - redzone, bytes + 2 * redzone);
    return 0;
  }
  const uintptr_t now_at = reinterpret_cast<uintptr_t>(moved) + redzone;
  if (((now_at + want) >> kAddressBits) != 0) {
    munmap(moved, want + 2 * redzone);
    *gone = true;
    return 0;
  }
  poison(now_at - redzone, want + 2 * redzone);  // the request unpoisoned as it is handed out
  return now_at;
}

// ---- which pointers are mapped blocks -------------------------------------

BlockEntry* entry_of(Keep& s, uintptr_t a, bool make) {
  if ((a >> kAddressBits) != 0) return nullptr;
  std::atomic<BlockLeaf*>& slot = s.leaves[a >> kLeafShift];
  BlockLeaf* leaf = slot.load(std::memory_order_acquire);
  if (leaf == nullptr) {
    if (!make) return nullptr;
    BlockLeaf* mine = static_cast<BlockLeaf*>(map_zeroes(sizeof(BlockLeaf)));
    if (mine == nullptr) return nullptr;
    if (slot.compare_exchange_strong(leaf, mine, std::memory_order_acq_rel)) {
      leaf = mine;
    } else {
      munmap(mine, sizeof(BlockLeaf));  // another thread's leaf won
    }
  }
  return &leaf->entries[(a >> kEntryShift) & (kLeafEntries - 1)];
}

// ---- the keep's books, under its lock ---------------------------------------

// Times are read only where a request finds nothing near its size: a block
// kept since then is dated at the next such request. So a request that finds
// its block and a release read no clock, and an age is never more than its
// true age: memory goes back later than kept for the idle time, never sooner
// by more than a tick of the coarse clock.
constexpr uint64_t kUndated = ~uint64_t{0};

// The class of a block of `bytes` (at least kMappedMinBytes): 8 classes to a
// doubling, each holding its blocks in order of size.
int class_of(uint64_t bytes) {
  const int top = 63 - __builtin_clzll(bytes);
  return ((top - kMappedMinShift) << kClassBits) +
         static_cast<int>((bytes >> (top - kClassBits)) & ((1 << kClassBits) - 1));
}

// The first class from `c` on with blocks kept, or kClasses.
int next_filled(const Keep& s, int c) {
  for (int word = c >> 6; word < static_cast<int>(std::size(s.filled)); ++word) {
    const uint64_t bits = word == c >> 6 ? s.filled[word] & (~uint64_t{0} << (c & 63)) : s.filled[word];
    if (bits != 0) return (word << 6) + __builtin_ctzll(bits);
  }
  return kClasses;
}

// The smallest kept block that holds `want` with at most half of it to spare.
BlockEntry* near_block(Keep& s, uint64_t want) {
  const uint64_t most = want + want / kNearSpareDivisor;
  for (int c = next_filled(s, class_of(want)); c < kClasses; c = next_filled(s, c + 1)) {
    for (BlockEntry* e = s.by_size[c]; e != nullptr; e = e->size_next) {
      if (e->bytes < want) continue;
      // Classes and each class's blocks go by size: the first that holds the
      // request is the nearest, and none after it is nearer.
      return e->bytes <= most ? e : nullptr;
    }
  }
  return nullptr;
}

// The largest kept block a little smaller than `want` (by an eighth of it at
// most), the highest of that size, or null.
BlockEntry* just_below(Keep& s, uint64_t want) {
  const uint64_t least = want - want / kGrowDivisor;
  for (int c = class_of(want); c >= 0 && c >= class_of(least); --c) {
    BlockEntry* below = nullptr;
    for (BlockEntry* e = s.by_size[c]; e != nullptr && e->bytes < want; e = e->size_next) {
      if (below == nullptr || e->bytes != below->bytes) below = e;
    }
    if (below != nullptr) return below->bytes >= least ? below : nullptr;
  }
  return nullptr;
}

void link_kept(Keep& s, BlockEntry* e) {
  const int c = class_of(e->bytes);
  BlockEntry* before = nullptr;
  BlockEntry* after = s.by_size[c];
  // Among blocks of one size the highest address comes first, whatever order
  // they were released in: a batch that releases its buffers in the order it
  // took them gets each back where it was at the next read, rather than
  // swapped (which measured slower: the decoder's buffer landed where a
  // checksummed copy's stores had streamed).
  while (after != nullptr && (after->bytes < e->bytes || (after->bytes == e->bytes && after->at > e->at))) {
    before = after;
    after = after->size_next;
  }
  e->size_prev = before;
  e->size_next = after;
  (before != nullptr ? before->size_next : s.by_size[c]) = e;
  if (after != nullptr) after->size_prev = e;
  s.filled[c >> 6] |= uint64_t{1} << (c & 63);
  e->since = kUndated;
  e->age_prev = s.newest;
  e->age_next = nullptr;
  (s.newest != nullptr ? s.newest->age_next : s.oldest) = e;
  s.newest = e;
  s.kept += e->bytes;
  ++s.kept_blocks;
}

void unlink_kept(Keep& s, BlockEntry* e) {
  const int c = class_of(e->bytes);
  (e->size_prev != nullptr ? e->size_prev->size_next : s.by_size[c]) = e->size_next;
  if (e->size_next != nullptr) e->size_next->size_prev = e->size_prev;
  if (s.by_size[c] == nullptr) s.filled[c >> 6] &= ~(uint64_t{1} << (c & 63));
  (e->age_prev != nullptr ? e->age_prev->age_next : s.oldest) = e->age_next;
  (e->age_next != nullptr ? e->age_next->age_prev : s.newest) = e->age_prev;
  e->size_prev = e->size_next = e->age_prev = e->age_next = nullptr;
  s.kept -= e->bytes;
  --s.kept_blocks;
}

// The time, read under the lock: a time read before it was taken can be older
// than a block another thread dated meanwhile, and `now - since` would wrap.
// The books remember any that came out of order.
uint64_t now_under_lock(Keep& s) {
  const uint64_t now = now_nanos();
  if (now < s.last_now) ++s.clock_back;
  else s.last_now = now;
  return now;
}

// What was kept since the clock was last read: now. The undated blocks are
// the newest.
void date(Keep& s, uint64_t now) {
  for (BlockEntry* e = s.newest; e != nullptr && e->since == kUndated; e = e->age_prev) e->since = now;
}

uint64_t idle_of(const Keep& s) { return s.idle_nanos != 0 ? s.idle_nanos : kIdleNanos; }

// What the process holds now counts toward the most it held at once in the
// present window: the bound never falls below it. Held means mapped: a
// request still being mapped, or refused, counts for nothing.
void note_held(Keep& s) {
  const uint64_t held = s.mapped - s.kept;
  if (held > s.held_peak) s.held_peak = held;
}

// Where a request finds nothing near, a present window begun the idle time or
// more before ends: it becomes the window before, the one before it is
// forgotten, and a new one begins with what is held now. So the two cover
// the idle time at least (a window ends no sooner than it), and a most held
// is forgotten one window after its own ends. Only there, so that the bound
// never shrinks under a read that finds its blocks.
void end_window(Keep& s, uint64_t now) {
  if (now - s.window_at < idle_of(s)) return;
  s.held_peak_before = s.held_peak;
  s.held_peak = s.mapped - s.kept;
  s.window_at = now;
}

uint64_t bound_of(const Keep& s) {
  if (s.fixed_bound != 0) return s.fixed_bound;
  const uint64_t most = s.held_peak > s.held_peak_before ? s.held_peak : s.held_peak_before;
  return most > kKeepFloor ? most : kKeepFloor;
}

// Blocks that leave the books while the lock is held, unmapped once it is
// let go: no system call under the lock. Linked through size_next.
struct Leaving {
  BlockEntry* first = nullptr;
  void add(Keep& s, BlockEntry* e) {
    s.mapped -= e->bytes;
    e->size_next = first;
    first = e;
  }
  void take_kept(Keep& s, BlockEntry* e) {
    unlink_kept(s, e);
    add(s, e);
  }
  void unmap(Keep& s) {
    if (first != nullptr) unmap_all(s);
  }
  void unmap_all(Keep& s);
};

// Each entry is read and freed under the lock, a block at a time, before its
// pages go: a block mapped in their place may start in the same 128 KiB, and
// its thread writes the entry then. The kernel orders the two; the lock is
// what shows it (to ThreadSanitizer too), so no thread touches an entry it
// gave up after its munmap. A lock a block costs nothing beside the munmap.
void Leaving::unmap_all(Keep& s) {
  for (BlockEntry* e = first; e != nullptr;) {
    s.mu.lock();
    BlockEntry* next = e->size_next;
    const uintptr_t at = e->at;
    const uint64_t bytes = e->bytes;
    e->at = 0;
    e->bytes = 0;
    e->size_next = nullptr;
    s.mu.unlock();
    if (!tolvek_keep::unmap(at, bytes)) {
      // munmap can be refused (the system's limit on mappings, when the
      // block's mapping must be split from a neighbour's): the pages go back
      // and the block stays the keep's, to be unmapped with the next that go.
      madvise(reinterpret_cast<void*>(at), bytes, MADV_DONTNEED);
      const uint64_t redzone = kRedzonePages * page_bytes();
      poison(at - redzone, bytes + 2 * redzone);
      s.mu.lock();
      e->at = at;
      e->bytes = bytes;
      s.mapped += bytes;
      ++s.failed_unmaps;
      link_kept(s, e);
      s.mu.unlock();
    }
    e = next;
  }
  first = nullptr;
}

// A kept block taken off the books to be grown for a request: its entry free
// while the kernel resizes it, since a block may start there once it has
// moved.
struct Lent {
  uintptr_t at = 0;
  uint64_t bytes = 0;
  void take(Keep& s, BlockEntry* e) {
    unlink_kept(s, e);
    s.mapped -= e->bytes;
    at = e->at;
    bytes = e->bytes;
    e->at = 0;
    e->bytes = 0;
  }
  // The block resized to `want`, its address; 0 when the kernel refused, the
  // block then kept again as it was (or gone, where it moved out of reach),
  // the oldest making room for it if others were kept meanwhile.
  uintptr_t resized(Keep& s, uint64_t want) {
    bool gone = false;
    const uintptr_t moved = resize(at, bytes, want, &gone);
    if (moved != 0 || gone) return moved;
    BlockEntry* e = entry_of(s, at, false);  // its leaf is never unmapped
    Leaving leaving;
    s.mu.lock();
    e->at = at;
    e->bytes = bytes;
    s.mapped += bytes;
    link_kept(s, e);
    while (s.kept > bound_of(s)) leaving.take_kept(s, s.oldest);
    s.mu.unlock();
    leaving.unmap(s);
    return 0;
  }
};

}  // namespace

void* map_block(uint64_t n, uint64_t* bytes) {
  const uint64_t want = round_to_pages(n);
  if (want < kMappedMinBytes || want >= (uint64_t{1} << (kAddressBits - 1))) return nullptr;
  Keep* keep = keep_of_process();
  if (keep == nullptr) return nullptr;
  Keep& s = *keep;
  Leaving leaving;
  s.mu.lock();
  if (BlockEntry* e = near_block(s, want)) {
    unlink_kept(s, e);
    note_held(s);
    const uintptr_t at = e->at;
    const uint64_t got = e->bytes;
    s.mu.unlock();
    hand_out(at, n, got);
    *bytes = got;
    e->start.store(at, std::memory_order_release);
    return reinterpret_cast<void*>(at);
  }
  // Nothing near: what has waited longer than the idle time goes, and so do
  // the oldest kept blocks beyond the bound as it is judged now.
  const uint64_t now = now_under_lock(s);
  date(s, now);
  const uint64_t idle = idle_of(s);
  while (s.oldest != nullptr && now - s.oldest->since > idle) leaving.take_kept(s, s.oldest);
  end_window(s, now);
  const uint64_t bound = bound_of(s);
  while (s.kept > bound) leaving.take_kept(s, s.oldest);
  // A kept block a little smaller lends its pages, grown by the difference:
  // the same column of another row group, a few pages longer, takes the
  // block of the one before, and from then on both find it.
  Lent lent;
  if (BlockEntry* below = just_below(s, want)) lent.take(s, below);
  s.mu.unlock();
  leaving.unmap(s);

  uintptr_t at = lent.at != 0 ? lent.resized(s, want) : 0;
  if (at == 0) at = map_fresh(want);
  if (at == 0) {
    // Kept blocks never make a request fail.
    give_back_all();
    at = map_fresh(want);
  }
  BlockEntry* e = at != 0 ? entry_of(s, at, true) : nullptr;
  if (e == nullptr) {
    if (at != 0) unmap(at, want);
    return nullptr;
  }
  // Held from here on: mapped, so it counts toward the bound.
  s.mu.lock();
  e->at = at;
  e->bytes = want;
  s.mapped += want;
  note_held(s);
  s.mu.unlock();
  hand_out(at, n, want);
  *bytes = want;
  e->start.store(at, std::memory_order_release);
  return reinterpret_cast<void*>(at);
}

BlockEntry* find_block(const void* p) {
  Keep* keep = keep_of_process();
  if (keep == nullptr) return nullptr;
  const auto a = reinterpret_cast<uintptr_t>(p);
  BlockEntry* e = entry_of(*keep, a, false);
  return e != nullptr && e->start.load(std::memory_order_acquire) == a ? e : nullptr;
}

void release_block(BlockEntry* e, bool may_keep) {
  Keep& s = *keep_of_process();  // a block was found, so there is a keep
  e->start.store(0, std::memory_order_relaxed);
  Leaving leaving;
  s.mu.lock();
  const uint64_t bound = bound_of(s);
  if (may_keep && e->bytes <= bound) {
    while (s.kept + e->bytes > bound) leaving.take_kept(s, s.oldest);
    link_kept(s, e);
    poison(e->at, e->bytes);
  } else {
    leaving.add(s, e);
  }
  s.mu.unlock();
  leaving.unmap(s);
}

void give_back_all() {
  Keep* keep = keep_of_process();
  if (keep == nullptr) return;
  Keep& s = *keep;
  Leaving leaving;
  s.mu.lock();
  while (s.oldest != nullptr) leaving.take_kept(s, s.oldest);
  s.mu.unlock();
  leaving.unmap(s);
}

uint64_t kept_bytes() {
  Keep* keep = keep_of_process();
  if (keep == nullptr) return 0;
  keep->mu.lock();
  const uint64_t kept = keep->kept;
  keep->mu.unlock();
  return kept;
}

void set_idle_nanos(uint64_t nanos) {
  Keep* keep = keep_of_process();
  if (keep == nullptr) return;
  keep->mu.lock();
  keep->idle_nanos = nanos;
  keep->mu.unlock();
}

void set_fixed_bound(uint64_t bytes) {
  Keep* keep = keep_of_process();
  if (keep == nullptr) return;
  keep->mu.lock();
  keep->fixed_bound = bytes;
  keep->mu.unlock();
}

bool advise_huge_pages(const void* p) {
  BlockEntry* e = find_block(p);
  if (e == nullptr) return false;
  // The redzones too: one advice over the whole mapping leaves it one.
  const uint64_t redzone = kRedzonePages * page_bytes();
  madvise(reinterpret_cast<void*>(e->at - redzone), e->bytes + 2 * redzone, MADV_HUGEPAGE);
  return true;
}

namespace {

// Whether the block [at, at + bytes) covers the start of another mapped
// block. Two blocks overlap only so, and each starts in an entry of its own.
bool covers_another(const Keep& s, uintptr_t at, uint64_t bytes) {
  const uintptr_t end = at + bytes;
  for (uintptr_t a = ((at >> kEntryShift) + 1) << kEntryShift; a < end;) {
    const uintptr_t leaf_end = ((a >> kLeafShift) + 1) << kLeafShift;
    const BlockLeaf* leaf = s.leaves[a >> kLeafShift].load(std::memory_order_acquire);
    for (; leaf != nullptr && a < end && a < leaf_end; a += uint64_t{1} << kEntryShift) {
      const uintptr_t other = leaf->entries[(a >> kEntryShift) & (kLeafEntries - 1)].at;
      if (other != 0 && other < end) return true;
    }
    a = leaf_end;
  }
  return false;
}

bool on_a_list(const Keep& s, const BlockEntry* e) {
  return e->size_prev != nullptr || e->size_next != nullptr || e->age_prev != nullptr || e->age_next != nullptr ||
         s.oldest == e || (e->bytes >= kMappedMinBytes && s.by_size[class_of(e->bytes)] == e);
}

}  // namespace

const char* check_invariants(void* const* held, size_t count) {
  Keep* keep = keep_of_process();
  if (keep == nullptr) return count == 0 ? nullptr : "blocks held but no keep";
  Keep& s = *keep;
  s.mu.lock();
  const char* broken = [&]() -> const char* {
    if (s.kept > bound_of(s) && s.failed_unmaps == 0) return "more kept than the bound";
    if (s.clock_back != 0) return "a time read before the keep's lock was taken";
    if (s.mapped - s.kept > s.held_peak) return "the most held at once is below what is held";
    uint64_t kept = 0;
    uint64_t blocks = 0;
    for (int c = 0; c < kClasses; ++c) {
      if (((s.filled[c >> 6] >> (c & 63)) & 1) != (s.by_size[c] != nullptr ? 1u : 0u)) {
        return "a class's bit of blocks kept is wrong";
      }
      const BlockEntry* prev = nullptr;
      for (const BlockEntry* e = s.by_size[c]; e != nullptr; prev = e, e = e->size_next) {
        if (e->size_prev != prev) return "a size list's back link is wrong";
        if (e->at == 0 || e->bytes == 0 || e->bytes % page_bytes() != 0) return "a kept block without pages";
        if (class_of(e->bytes) != c) return "a kept block in another size's class";
        if (prev != nullptr && (prev->bytes > e->bytes || (prev->bytes == e->bytes && prev->at <= e->at))) {
          return "a size class out of the order of size, then address";
        }
        if (e->start.load(std::memory_order_relaxed) != 0) return "a kept block is found as held";
        if (entry_of(s, e->at, false) != e) return "a kept block in another's entry";
        if (covers_another(s, e->at, e->bytes)) return "two blocks overlap";
        kept += e->bytes;
        if (++blocks > s.kept_blocks) return "more blocks in the size lists than kept";
      }
    }
    if (kept != s.kept || blocks != s.kept_blocks) return "kept bytes are not the sum of the kept blocks";
    const BlockEntry* prev = nullptr;
    uint64_t aged = 0;
    const uint64_t now = now_nanos();
    for (const BlockEntry* e = s.oldest; e != nullptr; prev = e, e = e->age_next) {
      if (e->age_prev != prev) return "the age list's back link is wrong";
      // Dated blocks in order of their dates, then the undated.
      if (prev != nullptr && prev->since > e->since) return "the age list out of order";
      if (e->since != kUndated && e->since > now) return "a block dated later than now";
      if (++aged > s.kept_blocks) return "more blocks in the age list than kept";
      // Both lists hold as many blocks, each once: each of the age list's in
      // a size list makes them the same blocks.
      const BlockEntry* in_class = e->bytes >= kMappedMinBytes ? s.by_size[class_of(e->bytes)] : nullptr;
      while (in_class != nullptr && in_class != e) in_class = in_class->size_next;
      if (in_class == nullptr) return "a block in the age list is in no size list";
    }
    if (prev != s.newest || aged != s.kept_blocks) return "the age list does not hold every kept block";
    if (held == nullptr) return nullptr;
    uint64_t held_bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      const auto a = reinterpret_cast<uintptr_t>(held[i]);
      BlockEntry* e = entry_of(s, a, false);
      if (e == nullptr || e->start.load(std::memory_order_relaxed) != a || e->at != a) {
        return "a held block has no entry";
      }
      if (on_a_list(s, e)) return "a held block is on a list of kept blocks";
      if (covers_another(s, e->at, e->bytes)) return "two blocks overlap";
      held_bytes += e->bytes;
    }
    if (s.mapped != held_bytes + s.kept) return "mapped bytes are not held plus kept";
    return nullptr;
  }();
  s.mu.unlock();
  return broken;
}

}  // namespace tolvek_keep
