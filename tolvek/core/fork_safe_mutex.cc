#include "tolvek/core/fork_safe_mutex.h"

#include <dlfcn.h>
#include <link.h>
#include <sched.h>

#include <cstdint>

#include "tolvek/core/process_state.h"

namespace tolvek::detail {

struct ForkList {
  // The process's list, or null where none could be mapped (then nothing is
  // listed, and a fork is as unsafe as with no handlers). Never null once a
  // handler is registered, since the copy that registered it found the list.
  static ForkListState* shared() noexcept {
    ProcessState* process = process_state();
    return process != nullptr ? &process->fork_list : nullptr;
  }
  static ForkListState& state() noexcept { return *shared(); }

  static void take_busy() noexcept {
    while (state().busy.exchange(true, std::memory_order_acquire)) sched_yield();
  }
  static void drop_busy() noexcept { state().busy.store(false, std::memory_order_release); }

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
    ForkListState& s = state();
    for (;;) {
      ForkSafeMutex* head = s.mutexes.load(std::memory_order_acquire);
      lock_all(head);
      take_busy();
      // A mutex listed while this thread waited may be held by its lister,
      // who may hold it under one of those just taken: start again with it.
      if (s.mutexes.load(std::memory_order_relaxed) == head) {
        s.taken = head;
        s.holding = true;
        return;
      }
      drop_busy();
      unlock_all(head);
    }
  }

  // The parent's handler, and the end of the child's: the forking thread
  // holds everything it took, in either process. A handler registered while a
  // fork was already past its prepare step runs without it: `holding` says so.
  static void release() noexcept {
    ForkListState& s = state();
    if (!s.holding) return;
    s.holding = false;
    unlock_all(s.taken);
    drop_busy();
  }

  static bool running(const ForkSafeOnce& o) noexcept {
    return o.state_.load(std::memory_order_relaxed) == ForkSafeOnce::kRunning;
  }

  // True when `entry` lies in an object that a running once is making.
  static bool in_unfinished(const void* entry) noexcept {
    const auto at = reinterpret_cast<uintptr_t>(entry);
    for (const ForkSafeOnce* o = state().onces.load(std::memory_order_relaxed); o != nullptr; o = o->next_) {
      const auto made = reinterpret_cast<uintptr_t>(o->made_);
      if (running(*o) && o->made_ != nullptr && at >= made && at - made < o->made_size_) return true;
    }
    return false;
  }

  // Takes off the list every entry marked unlisted, keeping the others' order.
  template <class Entry>
  static void unlink_unlisted(std::atomic<Entry*>& head) noexcept {
    Entry* kept = nullptr;
    Entry** tail = &kept;
    for (Entry* e = head.load(std::memory_order_relaxed); e != nullptr;) {
      Entry* next = e->next_;
      if (e->listed_.load(std::memory_order_relaxed)) {
        *tail = e;
        tail = &e->next_;
      } else {
        e->next_ = nullptr;
      }
      e = next;
    }
    *tail = nullptr;
    head.store(kept, std::memory_order_release);
  }

  // In the child, a once that a thread of the parent was running will never
  // be finished: it is marked as not begun, for the child's first call to
  // run. The forking thread was running none (an initialiser never forks).
  // The object such a once was making (a ForkSafeStatic's T) will be made
  // again over the mutexes and onces in it that the parent's run listed:
  // their constructors would mark them unlisted while the list holds them, and
  // their next use would list them again into a list that then loops. So
  // they leave the list first. The child has one thread: nothing else walks
  // the lists meanwhile.
  static void release_in_child() noexcept {
    release();
    ForkListState& s = state();
    bool making = false;
    for (ForkSafeOnce* o = s.onces.load(std::memory_order_acquire); o != nullptr; o = o->next_) {
      making = making || (running(*o) && o->made_ != nullptr);
    }
    // Marked first and unlinked after: in_unfinished walks the once list.
    if (making) {
      for (ForkSafeMutex* m = s.mutexes.load(std::memory_order_acquire); m != nullptr; m = m->next_) {
        if (in_unfinished(m)) m->listed_.store(false, std::memory_order_relaxed);
      }
      for (ForkSafeOnce* o = s.onces.load(std::memory_order_relaxed); o != nullptr; o = o->next_) {
        if (in_unfinished(o)) o->listed_.store(false, std::memory_order_relaxed);
      }
    }
    for (ForkSafeOnce* o = s.onces.load(std::memory_order_relaxed); o != nullptr; o = o->next_) {
      if (running(*o)) o->state_.store(ForkSafeOnce::kIdle, std::memory_order_relaxed);
    }
    if (making) {
      unlink_unlisted(s.mutexes);
      unlink_unlisted(s.onces);
    }
  }

  // Never waits for a thread that is registering: until it has, a first use
  // goes on as unsafe as it would be without these handlers, and a child
  // forked meanwhile must not wait for that thread.
  static void arm() noexcept {
    ForkListState* s = shared();
    if (s == nullptr) return;
    std::atomic<int>& armed = s->armed;
    int expected = 0;
    if (armed.load(std::memory_order_acquire) != 0 ||
        !armed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      return;
    }
    const bool registered = pthread_atfork(prepare, release, release_in_child) == 0;
    if (registered) register_with_base_namespace();
    armed.store(registered ? 2 : 0, std::memory_order_release);
  }

  // A copy loaded with dlmopen lives in a link namespace of its own, with a
  // C library of its own, whose fork handlers the program's fork never runs:
  // its handlers are registered with the program's C library too (once, with
  // its own; a fork runs one library's list). Its object stays loaded
  // (stay_loaded), so they are never unregistered.
  static void register_with_base_namespace() noexcept {
    void* base = dlmopen(LM_ID_BASE, "libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* own = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (base != nullptr && own != nullptr && base != own) {
      using Register = int (*)(void (*)(), void (*)(), void (*)(), void*);
      if (const auto theirs = reinterpret_cast<Register>(dlsym(base, "__register_atfork"))) {
        theirs(prepare, release, release_in_child, nullptr);
      }
    }
    if (own != nullptr) dlclose(own);
    if (base != nullptr) dlclose(base);
  }

  // The fork list holds this copy's mutexes and onces and may hold its
  // handlers for the rest of the process, so its object stays loaded once
  // loaded, as -Wl,-z,nodelete makes it, however it was linked.
  static void stay_loaded() noexcept {
    Dl_info info;
    link_map* self = nullptr;
    const int found = dladdr1(reinterpret_cast<void*>(&stay_loaded), &info, reinterpret_cast<void**>(&self),
                              RTLD_DL_LINKMAP);
    if (found == 0 || self == nullptr || self->l_name == nullptr || self->l_name[0] == '\0') {
      return;  // the program, never unloaded
    }
    if (void* again = dlopen(self->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(again);
  }

  static void enlist(ForkSafeMutex& m) noexcept {
    if (shared() == nullptr) return;
    arm();
    take_busy();
    if (!m.listed_.load(std::memory_order_relaxed)) {
      m.next_ = state().mutexes.load(std::memory_order_relaxed);
      state().mutexes.store(&m, std::memory_order_release);
      m.listed_.store(true, std::memory_order_release);
    }
    drop_busy();
  }

  static void enlist(ForkSafeOnce& o, const void* made, size_t made_size) noexcept {
    if (shared() == nullptr) return;
    arm();
    take_busy();
    if (!o.listed_.load(std::memory_order_relaxed)) {
      o.made_ = static_cast<const unsigned char*>(made);
      o.made_size_ = made_size;
      o.next_ = state().onces.load(std::memory_order_relaxed);
      state().onces.store(&o, std::memory_order_release);
      o.listed_.store(true, std::memory_order_release);
    }
    drop_busy();
  }
};

namespace {
// Registered while the module is loaded, before any thread of the process can
// call into it; a first use registers again if this failed.
[[maybe_unused]] const bool g_armed_on_load = (ForkList::stay_loaded(), ForkList::arm(), true);
}  // namespace

}  // namespace tolvek::detail

namespace tolvek {

void ForkSafeMutex::enlist() noexcept { detail::ForkList::enlist(*this); }

bool ForkSafeOnce::begin(void* made, size_t made_size) noexcept {
  // Listed before it can be running, so that a fork that finds it running
  // finds it in the list, and what it makes with it.
  if (!listed_.load(std::memory_order_acquire)) detail::ForkList::enlist(*this, made, made_size);
  for (;;) {
    int state = state_.load(std::memory_order_acquire);
    if (state == kDone) return false;
    if (state == kIdle && state_.compare_exchange_weak(state, kRunning, std::memory_order_acq_rel)) return true;
    sched_yield();
  }
}

}  // namespace tolvek
