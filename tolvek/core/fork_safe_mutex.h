// What a process may fork under: a mutex that a child finds free, and a
// first-use initialisation that a child never finds half done.
//
// A child of fork has one thread, the one that forked. A lock that another
// thread of the parent held, or an initialisation it was running, stays held
// or running in the child for ever, and the child's first call that needs it
// waits for ever. So the library follows one rule:
//
//   No function-local static with a dynamic initialiser (one the compiler
//   guards: `static const T t = f();`, `static T t;` with a constructor that
//   is not constexpr) on any path a call can take. Its guard is such a lock.
//
// Instead, in this order of preference:
// - a constant-initialised object (constexpr or constinit; a mutex below);
// - a value that racing threads may each compute, into an atomic, when they
//   all find the same answer (the processor checks, tolvek::CpuFlag);
// - ForkSafeStatic<T> (or ForkSafeOnce for work without an object): made on
//   first use, and a fork never leaves it half made in the child;
// - an object made at load time, before any call can come, where nothing
//   that runs at load uses it first.
// `nm -C <module> | grep 'guard variable'` lists the guards a build holds.
//
// ForkSafeMutex: fork waits until no thread holds it, so a child finds it
// free and the state it guards whole.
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
// ForkSafeStatic<T>: a function-local static made on first use.
//
//   const Table& table() {
//     constinit static tolvek::ForkSafeStatic<Table> t;   // no guard
//     return t.get([] { return Table(...); });
//   }
//
// The first caller makes T; callers that come while it does wait for it. A
// child forked meanwhile makes T again itself on its first call (the fork
// handler marks every unfinished initialisation as not begun), so an
// initialiser must do nothing that a second run, in the child, could not
// redo: it may allocate (what the parent's unfinished run held is lost to the
// child) and take a ForkSafeMutex, but it never forks and never waits for
// another thread. T may hold ForkSafeMutexes, ForkSafeOnces and
// ForkSafeStatics of its own, and its initialiser may use them: the child's
// fork handler takes those that lie in an unfinished T off the fork list, so
// that the child makes T again over objects no list holds. Two limits follow.
// A ForkSafeOnce knows nothing of what its work makes, so work that makes an
// object holding these in storage of its own (rather than newly allocated)
// belongs in a ForkSafeStatic. And an initialiser that throws leaves T's
// storage as it is to the next call, which makes T over it with no handler
// between: it never throws once it has used a mutex or a once that T holds.
// T is never destroyed. A ForkSafeStatic is valid as all-zero bytes, so one
// can also live in the memory the process's shared state is mapped in
// (process_state.h).
//
// These take no initialisation guard, so they are ready before any code runs.
// A mutex and a once join the fork list on their first use. The list and the
// fork handlers are one per process even when several loaded modules carry
// this code (process_state.h), so one rank order covers every copy's locks
// and one handler resets every copy's initialisations. The list keeps what
// joined it for the rest of the process, so a module that carries this code
// stays loaded once loaded (a fork would walk into one unmapped): each copy
// makes its object stay as it loads, as -Wl,-z,nodelete does (the library's
// CMake targets and vinlo.pc link with it too), so dlclose leaves it however
// it was linked, and with it the handlers it registered. The handlers are
// registered with the threads library when the first copy is loaded, and
// again on a later first use if that failed (pthread_atfork can fail for
// memory), and where no list could be mapped a mutex or a once stays off
// it: until then these are as unsafe across fork as a std::mutex and a
// guarded static, never worse, and nothing ends the process. A copy loaded
// with dlmopen has a list of its own, and registers its handlers with the
// program's C library as well as with its own, so that the program's fork
// takes its locks too. A statically linked program's fork runs no handler of
// a copy that a module it loads carries.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

// The fork tests slow initialisers down so that a fork meets them: a program
// that defines this function is told the name of each initialiser as it
// starts (tolvek::first_call_starts). No library or module defines it, so a
// release program pays one test of a null address per initialisation.
extern "C" void tolvek_testing_first_call(const char* what) __attribute__((weak));

namespace tolvek {

inline void first_call_starts(const char* what) {
  if (tolvek_testing_first_call != nullptr) tolvek_testing_first_call(what);
}

inline constexpr unsigned kForkRankAllocator = 1;

namespace detail {
struct ForkList;       // the fork handlers and the lists they walk (fork_safe_mutex.cc)
struct ProcessLayout;  // what copies of the library read of each other's (process_state.cc)
}

template <class T>
class ForkSafeStatic;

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
  friend struct detail::ForkList;
  friend struct detail::ProcessLayout;
  void enlist() noexcept;

  unsigned rank() const noexcept { return kForkRankAllocator - below_innermost_; }

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  unsigned below_innermost_;
  std::atomic<bool> listed_{false};
  ForkSafeMutex* next_ = nullptr;  // written once, before the mutex is listed
};

class ForkSafeOnce {
 public:
  constexpr ForkSafeOnce() noexcept = default;
  ForkSafeOnce(const ForkSafeOnce&) = delete;
  ForkSafeOnce& operator=(const ForkSafeOnce&) = delete;

  // Runs init() unless a run has finished in this process; when it returns, one
  // has. An init() that throws counts as not run, and the exception goes on.
  template <class Init>
  void call(Init&& init) {
    run(nullptr, 0, std::forward<Init>(init));
  }

 private:
  template <class T>
  friend class ForkSafeStatic;
  friend struct detail::ForkList;
  friend struct detail::ProcessLayout;
  static constexpr int kIdle = 0;  // all-zero bytes are a once not yet run
  static constexpr int kRunning = 1;
  static constexpr int kDone = 2;

  // call(), for an init() that makes its object in the `made_size` bytes at
  // `made`.
  template <class Init>
  void run(void* made, size_t made_size, Init&& init) {
    if (state_.load(std::memory_order_acquire) == kDone) return;
    if (!begin(made, made_size)) return;
    struct Unfinished {
      ForkSafeOnce* once;
      ~Unfinished() {
        if (once != nullptr) once->state_.store(kIdle, std::memory_order_release);
      }
    } unfinished{this};
    std::forward<Init>(init)();
    unfinished.once = nullptr;
    state_.store(kDone, std::memory_order_release);
  }

  // True when the caller is to run the initialiser; false once another thread
  // has run it (the caller waits while it runs).
  bool begin(void* made, size_t made_size) noexcept;

  std::atomic<int> state_{kIdle};
  std::atomic<bool> listed_{false};
  ForkSafeOnce* next_ = nullptr;  // written once, before the once is listed
  // Where the initialiser makes its object, when it makes one in place (a
  // ForkSafeStatic's T; else null): a child that finds the initialisation
  // unfinished takes what lies there off the fork list. Written with next_.
  const unsigned char* made_ = nullptr;
  size_t made_size_ = 0;
};

template <class T>
class ForkSafeStatic {
 public:
  constexpr ForkSafeStatic() noexcept = default;
  ForkSafeStatic(const ForkSafeStatic&) = delete;
  ForkSafeStatic& operator=(const ForkSafeStatic&) = delete;

  // The object, made from make()'s result on the first call.
  template <class Make>
  T& get(Make&& make) {
    once_.run(bytes_, sizeof(T), [&] { ::new (static_cast<void*>(bytes_)) T(std::forward<Make>(make)()); });
    return *std::launder(reinterpret_cast<T*>(bytes_));
  }

 private:
  ForkSafeOnce once_;
  alignas(T) unsigned char bytes_[sizeof(T)] = {};
};

namespace detail {

// The process's fork list (process_state.h), valid as all-zero bytes: every
// copy of the library walks the others' mutexes and onces through it.
struct ForkListState {
  // Every mutex that has been locked and every once that has been begun,
  // newest first. Entries are pushed under `busy` and removed only by a
  // child's fork handler, while the child has one thread, so a walk from any
  // head it read sees a list that no longer changes.
  std::atomic<ForkSafeMutex*> mutexes;
  std::atomic<ForkSafeOnce*> onces;
  // Held for a few instructions by a thread that lists a mutex or a once,
  // and by fork from the moment it holds every listed mutex until the fork is
  // done: nothing can join the lists, and a mutex be locked or a once begun
  // unseen, between the lists fork took and the fork itself. Its holders never
  // wait for anything else meanwhile.
  std::atomic<bool> busy;
  // 0: the handlers are not registered; 1: a thread is registering them;
  // 2: registered.
  std::atomic<int> armed;
  // The mutexes as fork took them, every one held. Only the forking thread
  // uses these, between its prepare and its parent or child handler.
  ForkSafeMutex* taken;
  bool holding;
};

}  // namespace detail
}  // namespace tolvek
