// The fork list across copies of its code: this program's own and two shared
// objects built separately (the core_registry_<side> objects of extra.cmake),
// loaded privately or with RTLD_DEEPBIND, or with dlmopen; a module closed
// after its mutex and once joined the list (core_closed_module); and a
// plug-in linked without -z nodelete closed after it registered the handlers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/probes/forks_beside_threads.h"
#include "testing/child_process.h"
#include "testing/sanitizer.h"
#include "tolvek/core/fork_safe_mutex.h"
#include "tolvek/core/vector_alloc.h"

namespace {

using LockFn = void (*)(unsigned rank);

struct Side {
  LockFn lock = nullptr;
  LockFn unlock = nullptr;
};

Side load(const char* path, int flags, const char* lock, const char* unlock) {
  Side side;
  void* module = dlopen(path, RTLD_NOW | flags);
  if (module == nullptr) return side;
  side.lock = reinterpret_cast<LockFn>(dlsym(module, lock));
  side.unlock = reinterpret_cast<LockFn>(dlsym(module, unlock));
  return side;
}

// This program's own copy: a mutex of rank 0 and one of the allocator's.
tolvek::ForkSafeMutex g_low;
tolvek::ForkSafeMutex g_high{tolvek::kForkRankAllocator};
tolvek::ForkSafeMutex& of_rank(unsigned rank) { return rank == 0 ? g_low : g_high; }
const Side kProgram{[](unsigned rank) { of_rank(rank).lock(); }, [](unsigned rank) { of_rank(rank).unlock(); }};

// A thread holds a's lock of rank 0 as the fork comes, and then takes b's of
// the allocator's rank. One list takes a's first, waiting for the thread,
// which finds b's free. A list per copy would have each copy's handler take
// its own locks, b's first (the later registered handler runs first), and
// then wait for a's, held by the thread that waits for b's: the fork would
// never return. 0 when the fork returned, else the step that failed.
int fork_while_a_is_held(const Side& a, const Side& b) {
  if (!(a.lock && a.unlock && b.lock && b.unlock)) return 1;
  // A mutex joins the fork list on its first lock; b's copy, loaded last,
  // registers its handlers last.
  for (const Side& side : {a, b}) {
    for (unsigned rank : {0u, tolvek::kForkRankAllocator}) {
      side.lock(rank);
      side.unlock(rank);
    }
  }
  std::atomic<bool> held{false};
  std::atomic<bool> forked{false};
  std::thread holder([&] {
    a.lock(0);
    held.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b.lock(tolvek::kForkRankAllocator);
    b.unlock(tolvek::kForkRankAllocator);
    a.unlock(0);
    // Until the fork has returned: the fork goes on once a's lock is let go,
    // and a child forked after this thread ended but before it was joined
    // would hold it as a thread never joined, which ThreadSanitizer reports
    // as leaked when the child exits.
    while (!forked.load()) std::this_thread::yield();
  });
  while (!held.load()) std::this_thread::yield();
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  forked.store(true);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  holder.join();
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
}

// Each copy however loaded, the program's own among them: separately built
// shared objects loaded privately as the interpreter loads extension modules,
// or with RTLD_DEEPBIND, which binds a module to its own symbols first. Each
// case in a child of its own, which the test kills if its fork never returns.
TEST(CoreForkList, OneRankOrderForEveryCopyHoweverLoaded) {
  struct Case {
    const char* what;
    int a_flags;  // -1: a is this program's copy
    int b_flags;
  };
  const Case cases[] = {
      {"two modules loaded privately", RTLD_LOCAL, RTLD_LOCAL},
      {"the second with RTLD_DEEPBIND", RTLD_LOCAL, RTLD_LOCAL | RTLD_DEEPBIND},
      {"the program and a module loaded privately", -1, RTLD_LOCAL},
      {"the program and a module loaded with RTLD_DEEPBIND", -1, RTLD_LOCAL | RTLD_DEEPBIND},
  };
  for (const Case& c : cases) {
    // The sanitizers' runtime refuses RTLD_DEEPBIND: it would bind the module
    // past its interceptors.
    const bool deepbind = (c.b_flags & RTLD_DEEPBIND) != 0;
    if (deepbind && (testing_support::kAddressSanitizer || testing_support::kThreadSanitizer)) continue;
    const pid_t pid = fork();
    if (pid == 0) {
      const Side a =
          c.a_flags < 0 ? kProgram : load(CORE_REGISTRY_A, c.a_flags, "registry_lock_a", "registry_unlock_a");
      const Side b = load(CORE_REGISTRY_B, c.b_flags, "registry_lock_b", "registry_unlock_b");
      _exit(fork_while_a_is_held(a, b));
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    EXPECT_TRUE(testing_support::wait_within(pid, std::chrono::seconds(10), &status))
        << c.what << ": the fork never returned: it took b's lock of the allocator's rank before a's of rank 0";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": wait status " << status;
  }
}

// The fork list holds a module's mutexes and onces for the rest of the
// process, so a module that carries the library stays loaded once loaded,
// whoever closes it: unmapped, it would leave the next fork walking the list
// into memory that is gone. In a child, whose fork list the test process never
// shares.
TEST(CoreForkList, AModuleClosedAfterItsMutexJoinedTheListStaysLoaded) {
  const auto result = testing_support::run_in_children<int>({[] {
    alarm(30);
    void* module = dlopen(CORE_CLOSED_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return 1;
    const auto use = reinterpret_cast<int (*)()>(dlsym(module, "closed_module_use"));
    if (use == nullptr || use() != 1 || dlclose(module) != 0) return 2;
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    if (pid < 0 || !testing_support::wait_within(pid, std::chrono::seconds(10), &status)) return 3;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4;
  }});
  ASSERT_TRUE(result[0].has_value()) << "the child ended before it reported: its fork walked into the closed module";
  EXPECT_EQ(*result[0], 0) << "1: not loaded, 2: not used or closed, 3: fork failed or its child hung, "
                              "4: its child failed";
}

// A plug-in linked without -z nodelete, loaded first by a program without
// the library, registers the fork handlers; closed, it stays loaded, and
// with it the handlers: forks beside another copy's threads all end
// (tests/cpp/core/probes/host_probe.cc).
TEST(CoreForkList, TheHandlersOutliveTheCopyThatRegisteredThem) {
  const int status = testing_support::run_program({CORE_HOST_PROBE, "unload", CORE_REGISTRY_L, CORE_REGISTRY_B},
                                                  std::chrono::seconds(120));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status << " (exit 2: a child of fork hung; -1: the probe hung)";
}

// A copy loaded with dlmopen, in a link namespace of its own with a C
// library of its own, keeps a state of its own; this program's fork still
// takes its locks. Threads take and give back blocks through both copies as
// the program forks; every child takes a block through both and ends.
TEST(CoreForkList, ACopyInAnotherLinkNamespaceForksSafely) {
  // The sanitizers' runtime does not follow a second C library.
  if (testing_support::kAddressSanitizer || testing_support::kThreadSanitizer) GTEST_SKIP();
  const auto result = testing_support::run_in_children<int>({[] {
    alarm(300);
    void* module = dlmopen(LM_ID_NEWLM, CORE_REGISTRY_A, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return 1;
    const probes::Copy other{reinterpret_cast<void* (*)(uint64_t)>(dlsym(module, "registry_alloc_a")),
                             reinterpret_cast<void (*)(void*)>(dlsym(module, "registry_free_a"))};
    if (other.alloc == nullptr || other.free == nullptr) return 1;
    return probes::fork_beside_threads({{tolvek_malloc, tolvek_free}, other}, 100) == 0 ? 0 : 2;
  }});
  ASSERT_TRUE(result[0].has_value()) << "the child ended before it reported";
  EXPECT_EQ(*result[0], 0) << "1: not loaded, 2: a child of fork hung";
}

}  // namespace
