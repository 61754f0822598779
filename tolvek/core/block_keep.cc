#include "tolvek/core/block_keep.h"

#include "tolvek/core/process_unique.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

// The process's one ProcessState (process_unique.h): every copy of the
// allocator, in whichever module, binds to it. Its bytes start all zero, which
// is what constant initialisation of a ProcessState gives: no constructor
// runs, no guard is taken.
TOLVEK_PROCESS_UNIQUE(tolvek_keep::ProcessState, tolvek_large_blocks_v1, 266336);

namespace tolvek_keep {

static_assert(std::is_standard_layout_v<ProcessState>);

ProcessState& process_state() { return tolvek_large_blocks_v1; }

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

uint64_t round_to_pages(uint64_t n) {
  const uint64_t page = page_bytes();
  return n > UINT64_MAX - (page - 1) ? 0 : (n + page - 1) & ~(page - 1);
}

uint64_t now_nanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

void* map_fresh(uint64_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if ((reinterpret_cast<uintptr_t>(p) >> kAddressBits) != 0) {  // out of the table's reach
    munmap(p, bytes);
    return nullptr;
  }
  process_state().mapped.fetch_add(bytes, std::memory_order_relaxed);
  return p;
}

// Pages of mapped blocks gone: unmapped, or moved into another block.
void forget(uint64_t bytes) { process_state().mapped.fetch_sub(bytes, std::memory_order_relaxed); }

void unmap(uintptr_t p, uint64_t bytes) {
  munmap(reinterpret_cast<void*>(p), bytes);
  forget(bytes);
}

// ---- which pointers are mapped blocks -------------------------------------

BlockEntry* entry_of(uintptr_t a, bool make) {
  if ((a >> kAddressBits) != 0) return nullptr;
  std::atomic<BlockLeaf*>& slot = process_state().leaves[a >> kLeafShift];
  BlockLeaf* leaf = slot.load(std::memory_order_acquire);
  if (leaf == nullptr) {
    if (!make) return nullptr;
    // Zero pages: every entry starts empty, and only the pages of entries
    // ever used become resident.
    void* fresh = mmap(nullptr, sizeof(BlockLeaf), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (fresh == MAP_FAILED) return nullptr;
    BlockLeaf* mine = static_cast<BlockLeaf*>(fresh);
    if (slot.compare_exchange_strong(leaf, mine, std::memory_order_acq_rel)) {
      leaf = mine;
    } else {
      munmap(fresh, sizeof(BlockLeaf));  // another thread's leaf won
    }
  }
  return &leaf->entries[(a >> kEntryShift) & (kLeafEntries - 1)];
}

bool enter(void* p, uint64_t bytes, const Pieces& pieces) {
  BlockEntry* e = entry_of(reinterpret_cast<uintptr_t>(p), true);
  if (e == nullptr) return false;
  e->bytes = bytes;
  e->pieces = pieces;
  e->start.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
  return true;
}

// ---- pieces -----------------------------------------------------------------

uint32_t piece_count(const Pieces& pieces) { return pieces.count == 0 ? 1 : pieces.count; }

// The pieces of [0, at) and of [at, bytes) of a block, `at` a whole page;
// either may be where the block's own were.
void split_pieces(const Pieces in, uint64_t at, Pieces* head, Pieces* tail) {
  const auto at_pages = static_cast<uint32_t>(at / page_bytes());
  *head = Pieces{};
  *tail = Pieces{};
  head->count = 1;
  tail->count = 1;
  for (uint32_t i = 0; i + 1 < piece_count(in); ++i) {
    const uint32_t cut = in.cuts[i];
    if (cut < at_pages) {
      head->cuts[head->count++ - 1] = cut;
    } else if (cut > at_pages) {
      tail->cuts[tail->count++ - 1] = cut - at_pages;
    }
  }
}

// Moves [from, from + bytes) of a block with `pieces` to `to`, one piece at a
// time: mremap moves only what lies within one mapping.
bool move_pages(uintptr_t from, const Pieces& pieces, uint64_t bytes, uintptr_t to) {
  uint64_t begin = 0;
  for (uint32_t i = 0; i < piece_count(pieces) && begin < bytes; ++i) {
    uint64_t end = i + 1 < piece_count(pieces) ? uint64_t{pieces.cuts[i]} * page_bytes() : bytes;
    if (end > bytes) end = bytes;
    void* moved = mremap(reinterpret_cast<void*>(from + begin), end - begin, end - begin,
                         MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void*>(to + begin));
    if (moved == MAP_FAILED) return false;
    begin = end;
  }
  return true;
}

// ---- the keep, under its lock -----------------------------------------------

// Blocks that leave the keep while the lock is held, unmapped once it is let
// go: no system call under the lock.
struct Leaving {
  KeptBlock blocks[kKeepSlots + kMaxPieces + 1];
  int count = 0;
  void add(const KeptBlock& b) { blocks[count++] = b; }
  void unmap() {
    for (int i = 0; i < count; ++i) tolvek_keep::unmap(blocks[i].p, blocks[i].bytes);
  }
};

// Kept blocks stay at the front of the array, so that every look at them
// costs what is kept, not the array: the last takes a dropped one's place.
void drop(ProcessState& s, int i, Leaving* leaving) {
  if (leaving != nullptr) leaving->add(s.kept[i]);
  s.total -= s.kept[i].bytes;
  s.kept[i] = s.kept[--s.count];
  s.kept[s.count] = KeptBlock{};
}

void drop_idle(ProcessState& s, uint64_t now, Leaving* leaving) {
  const uint64_t idle = s.idle_nanos != 0 ? s.idle_nanos : kIdleNanos;
  for (int i = 0; i < s.count;) {
    if (now - s.kept[i].since > idle) {
      drop(s, i, leaving);
    } else {
      ++i;
    }
  }
}

int oldest(const ProcessState& s) {
  int found = -1;
  for (int i = 0; i < s.count; ++i) {
    if (found < 0 || s.kept[i].order < s.kept[found].order) found = i;
  }
  return found;
}

// Takes the first `bytes` of kept block i: all of it, or its head when the
// rest is worth keeping (it stays kept as it was, so still the age it had).
KeptBlock take_head(ProcessState& s, int i, uint64_t bytes, Leaving* leaving) {
  KeptBlock& b = s.kept[i];
  KeptBlock head = b;
  const uint64_t rest = b.bytes - bytes;
  if (rest == 0) {
    drop(s, i, nullptr);
    return head;
  }
  split_pieces(b.pieces, bytes, &head.pieces, &b.pieces);
  head.bytes = bytes;
  if (rest >= kMappedMinBytes) {
    b.p += bytes;
    b.bytes = rest;
    s.total -= bytes;
  } else {
    // Too little to keep: the rest goes back with the block's leaving.
    s.total -= bytes;
    b.p += bytes;
    b.bytes = rest;
    drop(s, i, leaving);
  }
  return head;
}

// What a request is served from.
struct Plan {
  KeptBlock whole{};  // a kept block that serves it alone, or none (p == 0)
  KeptBlock parts[kMaxPieces];  // else kept memory to fill the request's first pages with
  int part_count = 0;
};

// The kept memory a request of `bytes` (whole pages) is served from, in this
// order: the smallest block that holds it with at most half the request to
// spare, whole; none while the blocks mapped, held and kept, leave room for
// the request under the keep's bound, so that it is mapped afresh; else the
// head of a larger block; else, from the largest blocks down, as much of the
// request as their pieces can fill, one piece left for fresh pages. A block
// is taken apart only when the memory mapped would otherwise outgrow what the
// keep may hold: a read that repeats, or reads of several shapes in turn, each
// find their own blocks again, with no system call, where taking another
// request's block would leave that request to take a third.
void plan(ProcessState& s, uint64_t bytes, Plan* out, Leaving* leaving) {
  int fits = -1;
  for (int i = 0; i < s.count; ++i) {
    const KeptBlock& b = s.kept[i];
    if (b.bytes >= bytes && (fits < 0 || b.bytes < s.kept[fits].bytes)) fits = i;
  }
  const uint64_t spare = fits >= 0 ? s.kept[fits].bytes - bytes : 0;
  if (fits >= 0 && (spare <= bytes / 2 || spare < kSplitMinBytes)) {
    out->whole = take_head(s, fits, s.kept[fits].bytes, leaving);
    return;
  }
  if (s.mapped.load(std::memory_order_relaxed) + bytes <= kKeepMaxTotal) return;
  if (fits >= 0) {
    out->whole = take_head(s, fits, bytes, leaving);
    return;
  }
  uint64_t filled = 0;
  uint32_t pieces = 0;
  while (filled < bytes) {
    int largest = -1;
    for (int i = 0; i < s.count; ++i) {
      if (largest < 0 || s.kept[i].bytes > s.kept[largest].bytes) largest = i;
    }
    if (largest < 0) break;
    const uint64_t use = std::min(s.kept[largest].bytes, bytes - filled);
    Pieces head, tail;
    split_pieces(s.kept[largest].pieces, use, &head, &tail);
    const uint32_t more = piece_count(head) + (filled + use < bytes ? 1 : 0);
    if (pieces + more > kMaxPieces) break;
    out->parts[out->part_count++] = take_head(s, largest, use, leaving);
    pieces += piece_count(head);
    filled += use;
  }
}

// A block of `bytes` mapped afresh, its first pages those of the planned
// kept parts; null when the system refuses. The parts are the block's, or
// unmapped, whatever the outcome.
void* fill_fresh(uint64_t bytes, const Plan& plan, Pieces* pieces) {
  *pieces = Pieces{};
  pieces->count = 1;
  void* p = map_fresh(bytes);
  if (p == nullptr) {
    for (int i = 0; i < plan.part_count; ++i) unmap(plan.parts[i].p, plan.parts[i].bytes);
    return nullptr;
  }
  const auto at = reinterpret_cast<uintptr_t>(p);
  uint64_t filled = 0;
  for (int i = 0; i < plan.part_count; ++i) {
    const KeptBlock& part = plan.parts[i];
    if (!move_pages(part.p, part.pieces, part.bytes, at + filled)) {
      // Rare (the system's limit on mappings): what is left of the parts is
      // unmapped, and the rest of the block made fresh pages again, one
      // mapping, whatever of this part had moved into it.
      for (int j = i; j < plan.part_count; ++j) unmap(plan.parts[j].p, plan.parts[j].bytes);
      munmap(reinterpret_cast<void*>(at + filled), bytes - filled);
      if (mmap(reinterpret_cast<void*>(at + filled), bytes - filled, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
        unmap(at, filled);
        forget(bytes - filled);
        return nullptr;
      }
      break;
    }
    forget(part.bytes);  // its pages stand in for fresh ones
    for (uint32_t c = 0; c < piece_count(part.pieces); ++c) {
      const uint64_t begin = filled + (c == 0 ? 0 : uint64_t{part.pieces.cuts[c - 1]} * page_bytes());
      if (begin != 0) pieces->cuts[pieces->count++ - 1] = static_cast<uint32_t>(begin / page_bytes());
    }
    filled += part.bytes;
  }
  if (filled != 0 && filled < bytes) pieces->cuts[pieces->count++ - 1] = static_cast<uint32_t>(filled / page_bytes());
  return p;
}

}  // namespace

void* map_block(uint64_t n, uint64_t* bytes) {
  const uint64_t want = round_to_pages(n);
  if (want == 0 || want / page_bytes() > UINT32_MAX) return nullptr;
  ProcessState& s = process_state();
  Leaving leaving;
  Plan planned;
  // Idle blocks are dropped at releases, which read the clock anyway: one
  // still here serves this request as well as a fresh mapping would.
  s.mu.lock();
  plan(s, want, &planned, &leaving);
  s.mu.unlock();
  leaving.unmap();

  void* p = nullptr;
  uint64_t got = want;
  Pieces pieces{};
  if (planned.whole.p != 0) {
    p = reinterpret_cast<void*>(planned.whole.p);
    got = planned.whole.bytes;
    pieces = planned.whole.pieces;
  } else {
    p = fill_fresh(want, planned, &pieces);
    if (p == nullptr) {
      // Kept blocks never make a request fail.
      give_back_all();
      p = map_fresh(want);
      pieces = Pieces{};
    }
    if (p == nullptr) return nullptr;
  }
  if (!enter(p, got, pieces)) {
    unmap(reinterpret_cast<uintptr_t>(p), got);
    return nullptr;
  }
  *bytes = got;
  return p;
}

BlockEntry* find_block(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  BlockEntry* e = entry_of(a, false);
  return e != nullptr && e->start.load(std::memory_order_acquire) == a ? e : nullptr;
}

void release_block(BlockEntry* e, bool may_keep) {
  void* const p = reinterpret_cast<void*>(e->start.load(std::memory_order_relaxed));
  const uint64_t bytes = e->bytes;
  const Pieces pieces = e->pieces;
  e->start.store(0, std::memory_order_relaxed);
  if (!may_keep || bytes > kKeepMaxTotal) {
    unmap(reinterpret_cast<uintptr_t>(p), bytes);
    return;
  }
  ProcessState& s = process_state();
  Leaving leaving;
  const uint64_t now = now_nanos();
  s.mu.lock();
  drop_idle(s, now, &leaving);
  // Beyond the bound, the oldest memory goes: as much of the oldest block's
  // end as the bound needs, the whole of it if little would be left.
  while (s.total + bytes > kKeepMaxTotal) {
    KeptBlock& old = s.kept[oldest(s)];
    const uint64_t over = s.total + bytes - kKeepMaxTotal;
    if (over >= old.bytes || old.bytes - over < kMappedMinBytes) {
      drop(s, static_cast<int>(&old - s.kept), &leaving);
      continue;
    }
    KeptBlock end = old;
    split_pieces(old.pieces, old.bytes - over, &old.pieces, &end.pieces);
    end.p += old.bytes - over;
    end.bytes = over;
    old.bytes -= over;
    s.total -= over;
    leaving.add(end);
  }
  // Beyond the slots, the smallest block of its kind goes, this one included:
  // its pages are the fewest to fault in again.
  const bool large = bytes >= kSplitMinBytes;
  int kind = 0;
  int smallest = -1;
  for (int i = 0; i < s.count; ++i) {
    const KeptBlock& b = s.kept[i];
    if ((b.bytes >= kSplitMinBytes) != large) continue;
    ++kind;
    if (smallest < 0 || b.bytes < s.kept[smallest].bytes) smallest = i;
  }
  bool keep = true;
  if (kind >= kKeepLarge) {
    if (s.kept[smallest].bytes < bytes) {
      drop(s, smallest, &leaving);
    } else {
      keep = false;
      leaving.add(KeptBlock{reinterpret_cast<uintptr_t>(p), bytes, now, 0, pieces});
    }
  }
  if (keep) {
    s.kept[s.count++] = KeptBlock{reinterpret_cast<uintptr_t>(p), bytes, now, ++s.releases, pieces};
    s.total += bytes;
  }
  s.mu.unlock();
  leaving.unmap();
}

void give_back_all() {
  ProcessState& s = process_state();
  Leaving leaving;
  s.mu.lock();
  while (s.count > 0) drop(s, s.count - 1, &leaving);
  s.mu.unlock();
  leaving.unmap();
}

uint64_t kept_bytes() {
  ProcessState& s = process_state();
  s.mu.lock();
  const uint64_t total = s.total;
  s.mu.unlock();
  return total;
}

void set_idle_nanos(uint64_t nanos) {
  ProcessState& s = process_state();
  s.mu.lock();
  s.idle_nanos = nanos;
  s.mu.unlock();
}

}  // namespace tolvek_keep
