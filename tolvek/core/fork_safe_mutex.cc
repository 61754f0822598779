#include "tolvek/core/fork_safe_mutex.h"

#include <sched.h>

namespace tolvek {

struct ForkSafeMutex::Fork {
  // Every mutex of this copy that has been locked, newest first. Entries are
  // pushed under `busy` and never removed, so a walk from any head it read
  // sees a list that no longer changes.
  static inline std::atomic<ForkSafeMutex*> listed{nullptr};
  // Held for a few instructions by a thread that lists a mutex, and by fork
  // from the moment it holds every listed mutex until the fork is done: no
  // mutex can join the list, and be locked, between the list fork took and
  // the fork itself. Its holders never wait for anything else meanwhile.
  static inline std::atomic<bool> busy{false};
  // The list as fork took it, every entry held. Only the forking thread uses
  // it, between its prepare and its parent or child handler.
  static inline ForkSafeMutex* taken = nullptr;
  static inline bool holding = false;
  // 0: the handlers are not registered; 1: a thread is registering them;
  // 2: registered.
  static inline std::atomic<int> armed{0};

  static void take_busy() noexcept {
    while (busy.exchange(true, std::memory_order_acquire)) sched_yield();
  }
  static void drop_busy() noexcept { busy.store(false, std::memory_order_release); }

  static void lock_all(ForkSafeMutex* head) noexcept {
    // Lowest rank first, as every thread nests them; the ranks are few.
    bool more = head != nullptr;
    unsigned rank = 0;
    while (more) {
      more = false;
      unsigned next = 0;
      for (ForkSafeMutex* m = head; m != nullptr; m = m->next_) {
        if (m->rank() == rank) {
          pthread_mutex_lock(&m->mutex_);
        } else if (m->rank() > rank && (!more || m->rank() < next)) {
          next = m->rank();
          more = true;
        }
      }
      rank = next;
    }
  }

  static void unlock_all(ForkSafeMutex* head) noexcept {
    for (ForkSafeMutex* m = head; m != nullptr; m = m->next_) pthread_mutex_unlock(&m->mutex_);
  }

  static void prepare() noexcept {
    for (;;) {
      ForkSafeMutex* head = listed.load(std::memory_order_acquire);
      lock_all(head);
      take_busy();
      // A mutex listed while this thread waited may be held by its lister,
      // who may hold it under one of those just taken: start again with it.
      if (listed.load(std::memory_order_relaxed) == head) {
        taken = head;
        holding = true;
        return;
      }
      drop_busy();
      unlock_all(head);
    }
  }

  // The parent's and the child's handler alike: the forking thread holds
  // everything it took, in either process. A handler registered while a fork
  // was already past its prepare step runs without it: `holding` says so.
  static void release() noexcept {
    if (!holding) return;
    holding = false;
    unlock_all(taken);
    drop_busy();
  }

  static void arm() noexcept {
    int state = armed.load(std::memory_order_acquire);
    if (state == 2) return;
    if (state == 0 && armed.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
      armed.store(pthread_atfork(prepare, release, release) == 0 ? 2 : 0, std::memory_order_release);
      return;
    }
    while (armed.load(std::memory_order_acquire) == 1) sched_yield();
  }
  static const bool armed_on_load;
};

void ForkSafeMutex::enlist() noexcept {
  Fork::arm();
  Fork::take_busy();
  if (!listed_.load(std::memory_order_relaxed)) {
    next_ = Fork::listed.load(std::memory_order_relaxed);
    Fork::listed.store(this, std::memory_order_release);
    listed_.store(true, std::memory_order_release);
  }
  Fork::drop_busy();
}

// Registered while the library is loaded, before any thread of the process
// can call into it; enlist registers again if this failed.
const bool ForkSafeMutex::Fork::armed_on_load = (arm(), true);

}  // namespace tolvek
