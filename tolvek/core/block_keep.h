// Large blocks: mapped by the vector allocator itself, and kept for reuse once
// released. Every rule of the keep is here, each constant with its reason and
// what it was measured against (bench_read_patterns, one pinned core).
//
// Why. glibc maps a block above its mapping threshold afresh and unmaps it when
// it goes, and trims its heap as the threshold moves: a reader that decodes row
// group after row group would pay a page fault and a cleared page for every
// 4 KiB of its large buffers on every read, several times the cost of writing
// the bytes. So a request of kMappedMinBytes or more gets pages this allocator
// maps itself, one mapping a block, and a released block is kept, its pages
// resident, for the next request near its size.
//
// The rules.
// - A request takes the smallest kept block that holds it with at most half
//   the request to spare, whole: a read that repeats the one before finds its
//   blocks again with no system call, and no block is charged more than half
//   again what was asked. Among kept blocks of one size the highest address
//   comes first, so that which block a request gets never depends on the order
//   its holders released them: a read whose batch releases its buffers in the
//   order it took them got them back swapped at the next read, and the
//   buffer the decoder writes and reads through the caches landed where a
//   checksummed copy's stores had streamed: the int64 dictionary read whose
//   codes reach half its values took 1.04-1.10 of bc3c799's time with the last
//   kept first, 0.97-1.00 with an order by address. Highest rather than
//   lowest: six tables read in a random order past the bound fault 121,300
//   times over 60 rounds so, 126,500 lowest first (116,500 the last kept
//   first, which no order by address matches), every read path the same.
// - A request that finds none takes a kept block smaller than it by an eighth
//   at most, grown by the kernel (mremap: its pages move with it, resident),
//   so that the same column of another row group, a few pages longer, takes
//   the block of the one before and from then on both find it. Of several
//   such blocks of the largest size, again the highest address.
// - What is kept is bounded in bytes: at most `bound`, the oldest going first
//   when a release would pass it. `bound` is kKeepFloor, or what the process
//   held at once within the last kIdleNanos if more, so that a process that
//   holds 800 MB at once and reads again finds its blocks. What is held at
//   once is remembered in two windows: the present one, and the one before.
//   Where idleness is judged (below), a present window begun kIdleNanos or
//   more before ends: it becomes the one before, and a new one begins with
//   what is held then. So the bound is never below the most held within the
//   idle time, and a most held is forgotten one window after its own ends.
//   A block counts as held once it is mapped: a request the system refuses,
//   or one another thread is still mapping, never raises the bound. A kept
//   block goes to no request of another size but the growth below: past the
//   bound, giving a request the pages of the blocks about to go back saved no
//   fault on any pattern measured (six tables in a random order: 116,322
//   faults over 60 rounds with it, 115,985 without).
// - Idleness is judged where a request finds no kept block near its size (a
//   read starting after a pause finds its own first), and only there is the
//   clock read, under the keep's lock: such a request dates what was kept
//   since the one before, gives back the blocks dated more than kIdleNanos
//   before it, and ends the window of the most held if it is old enough.
//   So an age is never more than the true one: memory goes back later than
//   kIdleNanos after its release, never sooner by more than a tick of the
//   coarse clock (its times are a tick old: 4 ms where the kernel ticks 250
//   times a second), and a request that finds its block, and a release, read
//   no clock. Everything kept goes back before a
//   request the system refused is asked again, and on
//   tolvek_release_unused(). There is no thread: an idle process keeps its
//   blocks until its next such request or that call, and the windows of the
//   most held are not wall time: a process that held 1.5 GB at once and
//   makes no such request again may keep 1.5 GB for as long as it runs.
// - Blocks are never split or joined, and a block is one mapping from mmap to
//   munmap: mremap resizes it whole, and never leaves any of it unmapped; a
//   block that advice has made several mappings (huge-page advice is given on
//   whole blocks, so the library makes none) is refused by some kernels, and
//   then the request gets fresh pages and the block stays kept as it was.
// - Under AddressSanitizer a held block is addressable up to its request
//   alone, whatever path handed it out: its pages' slack, or a larger kept
//   block's, is poisoned as a heap block's end is, so that a write past a
//   buffer is reported. Its size stays the block's, for tolvek_real_size and
//   the memory counters; nothing of the library writes past its request.
//
// The constants, and what they rest on:
// - kMappedMinBytes = 128 KiB: glibc's lowest mapping threshold, so that glibc
//   maps none of the vector buffers afresh whatever its thresholds are. At 1
//   MiB glibc mapped the 256-512 KiB buffers of each row group afresh: 2,304
//   faults a round of the zstd many-column read.
// - kNearSpareDivisor = 2 (half the request to spare): row groups a few per
//   cent apart take each other's blocks, and what a block may be charged above
//   the request stays what README states.
// - kGrowDivisor = 8 (an eighth smaller at most): without it the many-column
//   zstd read misses 9 blocks a round, which the keep maps afresh; read 11 s
//   apart, it lost every kept block to idleness at the first miss, 7,249
//   faults a round (0 with it).
// - kKeepFloor = 288 MiB: four threads reading the four files of "four
//   threads" at once need 277 MB of blocks between them while holding 246 MB
//   at most at once; under a floor of 256 MiB they faulted 1,000 a round on
//   average (glibc's heap: 670), at 288 MiB 80 to 150. Six tables of 425 MB
//   in all read in a random order fault 115,000 over 60 rounds at 288 MiB,
//   844,000 at 256 MiB.
// - kIdleNanos = 10 s: memory a process stopped using goes back, while reads a
//   few seconds apart, and a starting read after any pause, find their blocks.
//   The clock (CLOCK_MONOTONIC_COARSE, 6.6 ns a read) is left out of the
//   found request and the release: a pair of them costs 47 ns, against 51
//   for the keep over malloc before these blocks were mapped here.
// - kEntryShift = 17: the table that tells a mapped block from a malloc one
//   has one entry for each 128 KiB of address space; no two mapped blocks,
//   each at least 128 KiB, start in the same 128 KiB.
// - kClassBits = 3: kept blocks are found by size class, 8 classes to a
//   doubling, each class's blocks in order of size, then of address, so that
//   a request looks at the blocks of its own size and not at every block kept.
//
// One keep for the process: it is part of what every copy of this code in the
// process shares, found as process_state.h says.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tolvek/core/fork_safe_mutex.h"

// Under AddressSanitizer each block has redzones (block_keep.cc), so such a
// build reads a block's entry differently: a copy of it keeps its own state.
#if defined(__SANITIZE_ADDRESS__)
#define TOLVEK_KEEP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVEK_KEEP_ASAN 1
#endif
#endif
#ifndef TOLVEK_KEEP_ASAN
#define TOLVEK_KEEP_ASAN 0
#endif

namespace tolvek_keep {

inline constexpr int kMappedMinShift = 17;
inline constexpr uint64_t kMappedMinBytes = uint64_t{1} << kMappedMinShift;
inline constexpr uint64_t kNearSpareDivisor = 2;
inline constexpr uint64_t kGrowDivisor = 8;
inline constexpr uint64_t kKeepFloor = uint64_t{288} << 20;
inline constexpr uint64_t kIdleNanos = uint64_t{10} * 1000 * 1000 * 1000;
// What the keep's state means beyond its layout: what an undated block is,
// the order of a class's blocks, what the windows of the most held hold.
// Change it with any change to how a copy reads or writes that state, so that
// copies that read the same bytes differently never share a keep. A test
// builds a copy of other rules.
#ifndef TOLVEK_KEEP_RULES_VERSION
#define TOLVEK_KEEP_RULES_VERSION 2
#endif
inline constexpr uint64_t kRulesVersion = TOLVEK_KEEP_RULES_VERSION;
// A test builds a copy with a table of 64 KiB entries, a layout of another
// build, which must keep blocks of its own rather than share this one's.
#ifndef TOLVEK_KEEP_ENTRY_SHIFT
#define TOLVEK_KEEP_ENTRY_SHIFT 17
#endif
inline constexpr int kEntryShift = TOLVEK_KEEP_ENTRY_SHIFT;
static_assert((uint64_t{1} << kEntryShift) <= kMappedMinBytes);
inline constexpr int kLeafShift = 32;
inline constexpr int kAddressBits = 47;  // what mmap hands out without a hint above it
inline constexpr uint64_t kLeafEntries = uint64_t{1} << (kLeafShift - kEntryShift);
inline constexpr uint64_t kLeaves = uint64_t{1} << (kAddressBits - kLeafShift);
inline constexpr int kClassBits = 3;
inline constexpr int kClasses = (kAddressBits - kMappedMinShift) << kClassBits;

// A mapped block's entry, by the 128 KiB its start lies in. `start` is the
// block's address while it is held and 0 otherwise: a release reads it without
// a lock, so that a pointer malloc returned is told apart. The rest is written
// only under the keep's lock, and read without it only by the block's holder:
// an entry is written again by the thread whose mmap or mremap gets a range
// that starts there, an order the kernel makes and the lock shows. While the
// block is kept it is on the two lists.
struct BlockEntry {
  std::atomic<uintptr_t> start;
  uintptr_t at;     // the block's address while it is mapped
  uint64_t bytes;   // its size: whole pages
  uint64_t since;   // kept: its date, in nanoseconds of CLOCK_MONOTONIC_COARSE, or none yet
  BlockEntry* size_prev;  // kept: its size class's list, smallest first, then highest address
  BlockEntry* size_next;
  BlockEntry* age_prev;   // kept: the order blocks were kept in, oldest first
  BlockEntry* age_next;
};
struct BlockLeaf {
  BlockEntry entries[kLeafEntries];
};

// The keep: valid as all-zero bytes, the memory the process's state is mapped
// in (a ForkSafeMutex of zero bytes has the allocator's rank).
struct Keep {
  // Leaves of the entry table, each mapped the first time a block starts in
  // the 4 GiB it covers and never unmapped; read without the lock.
  std::atomic<BlockLeaf*> leaves[kLeaves];
  // The innermost lock: the shared buffers' locks, held while they allocate,
  // come before it when fork takes them all.
  tolvek::ForkSafeMutex mu;
  BlockEntry* by_size[kClasses];
  uint64_t filled[(kClasses + 63) / 64];  // a bit for each class with blocks kept
  BlockEntry* oldest;
  BlockEntry* newest;
  uint64_t kept;      // bytes of the kept blocks
  uint64_t kept_blocks;
  uint64_t mapped;    // bytes of every mapped block, held or kept
  uint64_t held_peak;         // the most held at once in the present window
  uint64_t held_peak_before;  // and in the window before it
  uint64_t window_at;         // when the present window began: a time read under the lock
  uint64_t idle_nanos;      // 0: kIdleNanos; tests set it shorter
  uint64_t fixed_bound;     // 0: the rule above; tests fix the bound
  uint64_t failed_unmaps;   // blocks munmap refused, kept again with their pages given back
  uint64_t last_now;        // the latest time read under the lock
  uint64_t clock_back;      // times read that were older: read before the lock was taken
};

// A mapped block of at least n bytes (n >= kMappedMinBytes), its size in
// *bytes, kept or mapped afresh; null when the system refuses even after
// everything kept went back. Under AddressSanitizer only the n bytes are
// unpoisoned: a write past them is reported, as past a heap block.
void* map_block(uint64_t n, uint64_t* bytes);
// The entry of the mapped block that starts at p and is held, or null for
// any other pointer.
BlockEntry* find_block(const void* p);
// Releases the held block of entry e: kept when `may_keep` and the bound lets
// it, else unmapped at once.
void release_block(BlockEntry* e, bool may_keep);
// Every kept block back to the system.
void give_back_all();
// Bytes of the kept blocks, process-wide.
uint64_t kept_bytes();
// For tests: the idle time, and a bound fixed in bytes in place of the rule;
// 0 restores each.
void set_idle_nanos(uint64_t nanos);
void set_fixed_bound(uint64_t bytes);
// Asks for huge pages behind the whole held block that starts at p, so that
// it stays one mapping the keep can resize; false when p is no such block.
bool advise_huge_pages(const void* p);
// The keep's rules, given every block the caller holds (all the process
// holds), or null for `held` while other threads hold blocks: no more kept
// than the bound, kept bytes the sum of the kept blocks, both lists of them
// whole, in order and of the same blocks, no kept block kept later than now,
// no two blocks overlapping, the most held at once not below what is held, an
// entry found only for a held block, and (given `held`) a held block on
// neither list and mapped bytes held plus kept. Null when they hold, else the
// first broken rule. For tests.
const char* check_invariants(void* const* held, size_t count);

}  // namespace tolvek_keep
