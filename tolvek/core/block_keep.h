// Large blocks: mapped by the vector allocator itself, and kept for reuse once
// released.
//
// glibc maps a block above its mapping threshold afresh and unmaps it when it
// goes, and trims a heap whose free top passes its trim threshold, both
// thresholds moving with what the process frees; a reader that decodes row
// group after row group would pay a page fault and a cleared page for every
// 4 KiB of its large buffers on every read, several times the cost of writing
// the bytes, whenever glibc decided so. So a request of kMappedMinBytes or more
// is served from pages this allocator maps itself, which nothing but it ever
// gives back, and a released block is kept, its pages resident, for the next
// request of any size:
//
// - a kept block near the request's size serves it whole, so that a read that
//   repeats the one before finds its blocks again with no system call;
// - else, while the blocks mapped (held and kept) leave room for the request
//   under kKeepMaxTotal, it is mapped afresh: taking another request's block
//   apart would leave that request to take a third, and reads of several
//   shapes in turn would fault a block a round;
// - else a larger kept block serves it, split when much larger (the rest stays
//   kept), or it is mapped afresh and as much of it as the kept blocks hold is
//   filled with their pages, moved with mremap, which moves pages resident,
//   without copying or faulting them; only what they do not cover is new.
//
// So each shape of read keeps its own blocks while they fit under the bound,
// and past it the memory mapped grows only by what is held at once. A block
// filled from several kept blocks is several mappings side by side, which
// mremap cannot move as one: each block carries where its pieces meet
// (Pieces), so that its pieces are moved one by one.
//
// The keep gives memory back only: a block kept longer than kIdleNanos (at the
// next release of a large block, so the process needs no thread of ours), the
// oldest beyond kKeepMaxTotal or kKeepSlots, everything before a request the
// system refused is asked again, and everything on request
// (tolvek_release_unused).
//
// One keep for the whole process, however many modules carry the allocator
// (each Python extension module has its own copy) and whichever compiler built
// them: its state is one object the loader binds every copy to
// (process_unique.h), so the bound holds for the process and a block one copy
// maps another copy recognises and releases. Its size is written in
// block_keep.cc, and its name's version changes with its layout.
#pragma once

#include <atomic>
#include <cstdint>

#include "tolvek/core/fork_safe_mutex.h"

namespace tolvek_keep {

// Requests of this many bytes or more get mapped blocks: glibc's lowest
// mapping threshold, so that glibc maps none of the vector buffers afresh
// whatever its thresholds are.
inline constexpr uint64_t kMappedMinBytes = uint64_t{128} << 10;
// A kept block is split only to leave a part at least this large.
inline constexpr uint64_t kSplitMinBytes = uint64_t{1} << 20;
inline constexpr uint64_t kKeepMaxTotal = uint64_t{256} << 20;
// At most kKeepLarge blocks of kSplitMinBytes or more, and as many smaller.
inline constexpr int kKeepLarge = 32;
inline constexpr int kKeepSlots = 2 * kKeepLarge;
// How long a kept block may wait for a request before it goes back.
inline constexpr uint64_t kIdleNanos = uint64_t{10} * 1000 * 1000 * 1000;

// A block's pieces: where each piece after the first begins, in pages from
// the block's start, ascending. Every piece lies within one mapping.
inline constexpr int kMaxPieces = 8;
struct Pieces {
  uint32_t count;  // 0 or 1: one piece
  uint32_t cuts[kMaxPieces - 1];
};

struct KeptBlock {
  uintptr_t p;
  uint64_t bytes;
  uint64_t since;  // when it was released, in nanoseconds of CLOCK_MONOTONIC_COARSE
  uint64_t order;  // release order, the oldest first (a coarse clock ties)
  Pieces pieces;
};

// Which pointers are mapped blocks, with their sizes and pieces, by the 128
// KiB of address space each starts in: no two mapped blocks, each at least
// that large, start in the same 128 KiB, so one entry for each tells a mapped
// block from any pointer malloc returned, whatever allocator serves malloc.
// Read without a lock by every release (only `start` for a pointer that is
// not a mapped block; the rest only by the block's owner); a leaf of the table
// is mapped the first time a block starts in the 4 GiB it covers, and never
// unmapped.
struct BlockEntry {
  std::atomic<uintptr_t> start;
  uint64_t bytes;
  Pieces pieces;
};
inline constexpr int kEntryShift = 17;
static_assert((uint64_t{1} << kEntryShift) <= kMappedMinBytes);
inline constexpr int kLeafShift = 32;
inline constexpr int kAddressBits = 47;  // what mmap hands out without a hint above it
inline constexpr uint64_t kLeafEntries = uint64_t{1} << (kLeafShift - kEntryShift);
inline constexpr uint64_t kLeaves = uint64_t{1} << (kAddressBits - kLeafShift);
struct BlockLeaf {
  BlockEntry entries[kLeafEntries];
};

// Everything the process shares, valid when all its bytes are zero: the loader
// binds one such object for every copy, made of zero bytes, before any code
// runs (block_keep.cc). A zero ForkSafeMutex is of the allocator's rank.
struct ProcessState {
  std::atomic<BlockLeaf*> leaves[kLeaves];
  // The keep's lock. Of the allocator's rank, the innermost: the shared
  // buffers' locks, held while they allocate, come before it when fork takes
  // them all.
  tolvek::ForkSafeMutex mu;
  KeptBlock kept[kKeepSlots];  // the first `count` in use
  int count;
  uint64_t total;
  uint64_t releases;
  // Every mapped block's bytes, held or kept.
  std::atomic<uint64_t> mapped;
  uint64_t idle_nanos;  // 0: kIdleNanos; tests set it shorter
};

ProcessState& process_state();

// A mapped block of at least n bytes (n >= kMappedMinBytes), its size in
// *bytes, from the keep where it has memory, or else mapped afresh; null when
// the system refuses even after everything kept went back.
void* map_block(uint64_t n, uint64_t* bytes);
// The entry of the mapped block that starts at p (its `bytes` its size), or
// null for a pointer that is not one.
BlockEntry* find_block(const void* p);
// Releases the mapped block of entry e: kept when `may_keep`, else unmapped at
// once.
void release_block(BlockEntry* e, bool may_keep);
// Every kept block back to the system.
void give_back_all();
uint64_t kept_bytes();
void set_idle_nanos(uint64_t nanos);

}  // namespace tolvek_keep
