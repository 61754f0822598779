// Released large blocks kept for reuse, one keep for the whole process.
//
// glibc maps every block above 32 MiB (the most its mapping threshold rises
// to) afresh and unmaps it when it goes, and a heap it has grown by tens of
// megabytes it trims as soon as their blocks are free, so a reader that
// decodes row group after row group would otherwise pay a page fault and a
// cleared page for every 4 KiB of its large buffers on every read, several
// times the cost of writing the bytes. A released block of 1 MiB or more is
// kept and handed to the next request it fits without wasting more than half
// of it; the oldest go back to the system beyond 256 MiB or 32 blocks.
//
// A kept block serves only a request of about its own size, and stays
// resident beside whatever is allocated afresh while it waits, where glibc
// would have carved that request from it. So a request that no kept block
// serves first gives back to glibc the oldest kept blocks, just enough of them
// to cover it: a read that repeats the requests of the one before finds every
// block again, one that asks for other sizes meets few idle blocks beside its
// fresh memory, and glibc's heap never has so much given back at once that it
// trims it, to fault the same pages in again on the next read. Only a thread
// that has made the recent large requests alone gives blocks back (see
// give_back_for).
//
// Every module that carries the allocator (each Python extension module has
// its own copy) shares this one keep: the bound holds for the process, and a
// request that fails in any copy gives back every kept block before it asks
// again. The keep is a function-local static of an inline function with
// default visibility, which the dynamic loader binds to one definition
// process-wide, as it does the logical-type registry; never build this
// header with hidden visibility.
//
// Its lock is a ForkSafeMutex of the allocator's rank, so that a child forked
// while another thread holds it finds it free and the keep whole; the shared
// buffers' locks, held while they allocate, come before it.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "tolvek/core/fork_safe_mutex.h"

namespace tolvek_keep {

inline constexpr uint64_t kKeepMinBytes = uint64_t{1} << 20;
inline constexpr uint64_t kKeepMaxTotal = uint64_t{256} << 20;
inline constexpr int kKeepSlots = 32;
// Blocks glibc maps afresh whatever it has seen freed: given back, they
// could only be unmapped, never carved into a request.
inline constexpr uint64_t kAlwaysMappedBytes = uint64_t{32} << 20;
// Large requests in a row from one thread, after which its misses give
// kept blocks back again.
inline constexpr uint32_t kSoloRequests = 16;

// Tells the calling thread from the others for as long as it runs. Not the
// address of a thread_local: in a library loaded at run time (the Python
// module) a thread's first use of one may allocate its block, and glibc ends
// the process when that fails.
inline uintptr_t this_thread_tag() { return static_cast<uintptr_t>(pthread_self()); }

struct KeptBlock {
  void* p = nullptr;
  uint64_t real = 0;
  uint64_t released = 0;  // release order: the oldest goes first
};

class BlockKeep {
 public:
  // A kept block of at least n bytes and at most half again as many, or
  // null, once the kept blocks that glibc can carve the request from have
  // gone back to it (see give_back_for).
  void* take(uint64_t n) {
    if (n < kKeepMinBytes / 3 * 2) return nullptr;  // no kept block is so small
    void* given[kKeepSlots];
    int count = 0;
    mu_.lock();
    note_requester();
    int best = -1;
    for (int i = 0; i < kKeepSlots; ++i) {
      const KeptBlock& b = kept_[i];
      if (b.p == nullptr || b.real < n || b.real - n > n / 2) continue;
      if (best < 0 || b.real < kept_[best].real) best = i;
    }
    if (best >= 0) {
      void* p = kept_[best].p;
      total_ -= kept_[best].real;
      kept_[best] = KeptBlock();
      mu_.unlock();
      return p;
    }
    if (solo_ >= kSoloRequests) count = give_back_for(n, given);
    mu_.unlock();
    for (int i = 0; i < count; ++i) std::free(given[i]);
    return nullptr;
  }

  // True when the released block is kept; otherwise the caller frees it.
  // Blocks that make room for it are freed here, outside the lock.
  bool keep(void* p, uint64_t real) {
    if (real < kKeepMinBytes || real > kKeepMaxTotal) return false;
    void* evicted[kKeepSlots];
    int evictions = 0;
    mu_.lock();
    while (total_ + real > kKeepMaxTotal || free_slot() < 0) {
      const int oldest = oldest_slot();
      evicted[evictions++] = kept_[oldest].p;
      total_ -= kept_[oldest].real;
      kept_[oldest] = KeptBlock();
    }
    kept_[free_slot()] = KeptBlock{p, real, ++clock_};
    total_ += real;
    mu_.unlock();
    for (int i = 0; i < evictions; ++i) std::free(evicted[i]);
    return true;
  }

  uint64_t kept_bytes() {
    mu_.lock();
    const uint64_t total = total_;
    mu_.unlock();
    return total;
  }

  // Every kept block back to the system: what a request that the system
  // cannot meet does before it asks again, so that blocks kept for reuse
  // never make an allocation fail.
  void give_back_all() {
    void* all[kKeepSlots];
    int n = 0;
    mu_.lock();
    for (KeptBlock& b : kept_) {
      if (b.p != nullptr) all[n++] = b.p;
      b = KeptBlock();
    }
    total_ = 0;
    mu_.unlock();
    for (int i = 0; i < n; ++i) std::free(all[i]);
  }

 private:
  // A request of n bytes that no kept block serves, from a thread that has
  // made the recent large requests alone: the oldest kept blocks below
  // kAlwaysMappedBytes go back to glibc until they cover n, so that it can
  // carve the request from them rather than from fresh memory. No more goes
  // back than the request can use: glibc trims a heap whose free top passes
  // its threshold, and a read that asks for the same blocks again would fault
  // them in afresh. While other threads request too, nothing goes back: glibc
  // returns a block to the arena of the thread it allocated it for, where
  // this thread's request could not be carved from it, and the blocks one
  // thread gave back would be what the others ask for next, faulted in again.
  int give_back_for(uint64_t n, void** given) {
    int count = 0;
    uint64_t covered = 0;
    while (covered < n) {
      int oldest = -1;
      for (int i = 0; i < kKeepSlots; ++i) {
        const KeptBlock& b = kept_[i];
        if (b.p == nullptr || b.real >= kAlwaysMappedBytes) continue;
        if (oldest < 0 || b.released < kept_[oldest].released) oldest = i;
      }
      if (oldest < 0) break;
      given[count++] = kept_[oldest].p;
      covered += kept_[oldest].real;
      total_ -= kept_[oldest].real;
      kept_[oldest] = KeptBlock();
    }
    return count;
  }

  // Counts the large requests in a row from the calling thread. A process's
  // first thread to ask starts alone.
  void note_requester() {
    const uintptr_t me = this_thread_tag();
    if (last_requester_ == me || last_requester_ == 0) {
      if (solo_ < kSoloRequests) ++solo_;
    } else {
      solo_ = 0;
    }
    last_requester_ = me;
  }

  int free_slot() const {
    for (int i = 0; i < kKeepSlots; ++i) {
      if (kept_[i].p == nullptr) return i;
    }
    return -1;
  }
  int oldest_slot() const {
    int oldest = -1;
    for (int i = 0; i < kKeepSlots; ++i) {
      if (kept_[i].p != nullptr && (oldest < 0 || kept_[i].released < kept_[oldest].released)) oldest = i;
    }
    return oldest;
  }

  tolvek::ForkSafeMutex mu_{tolvek::kForkRankAllocator};
  KeptBlock kept_[kKeepSlots];
  uint64_t total_ = 0;
  uint64_t clock_ = 0;
  uintptr_t last_requester_ = 0;
  uint32_t solo_ = kSoloRequests;
};

// The process's keep. Constant-initialised, so no guard is taken on first
// use (a fork while another thread held one would leave it held in the child)
// and nothing allocates; and never destroyed, since blocks may be released
// while the process exits.
__attribute__((visibility("default"), noinline)) inline BlockKeep& process_keep() {
  constinit static BlockKeep keep;
  return keep;
}

}  // namespace tolvek_keep
