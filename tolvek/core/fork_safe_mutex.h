// A mutex that a process may fork under: fork waits until no thread holds
// it, so a child, whose only thread is the one that forked, finds it free and
// the state it guards whole. Without this a child forked while another thread
// held the lock would wait for that thread, which the child does not have,
// for ever.
//
//   tolvek::ForkSafeMutex m;                       // constant-initialised
//   std::lock_guard<tolvek::ForkSafeMutex> hold(m);
//
// Lock order: a thread that holds one of these takes another only of a higher
// rank, and fork takes them all in that order (lowest rank first). Rank 0
// suits a lock under which no other is taken; the allocator's, which the
// shared buffers take while they hold theirs, needs kForkRankAllocator, the
// highest. A ForkSafeMutex whose bytes are all zero is one of that rank, so
// that the allocator's can live in an object the loader makes of zero bytes.
//
// The constructor is constexpr, so a ForkSafeMutex at namespace scope, or a
// function-local static, is ready before any code runs and takes no
// initialisation guard. A mutex joins the fork list on its first lock. The
// list and the fork handlers are one per process even when several loaded
// modules carry this code (their statics are unique symbols, as the logical
// type registry's are), so one rank order covers every copy's locks. The
// handlers are registered with the threads library when the first copy is
// loaded, and again on a later first lock if that failed (pthread_atfork can
// fail for memory): until then a ForkSafeMutex is as unsafe across fork as a
// std::mutex, never worse, and nothing ends the process.
#pragma once

#include <pthread.h>

#include <atomic>

namespace tolvek {

inline constexpr unsigned kForkRankAllocator = 1;

class ForkSafeMutex {
 public:
  constexpr explicit ForkSafeMutex(unsigned rank = 0) noexcept : below_innermost_(kForkRankAllocator - rank) {}
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() noexcept {
    if (!listed_.load(std::memory_order_acquire)) enlist();
    pthread_mutex_lock(&mutex_);
  }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  struct Fork;  // the fork handlers and the list they walk
  void enlist() noexcept;

  unsigned rank() const noexcept { return kForkRankAllocator - below_innermost_; }

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  unsigned below_innermost_;
  std::atomic<bool> listed_{false};
  ForkSafeMutex* next_ = nullptr;  // written once, before the mutex is listed
};

}  // namespace tolvek
