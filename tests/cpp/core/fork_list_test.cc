// The fork list across modules: two shared objects built separately, each
// with its own copy of the fork list's code, loaded privately as the
// interpreter loads extension modules (the core_registry_<side> objects of
// extra.cmake); and a module closed after its mutex and once joined the list
// (core_closed_module).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/child_process.h"
#include "tolvek/core/fork_safe_mutex.h"

namespace {

using LockFn = void (*)(unsigned rank);

struct Side {
  LockFn lock = nullptr;
  LockFn unlock = nullptr;
};

Side load(const char* path, const char* lock, const char* unlock) {
  Side side;
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    ADD_FAILURE() << dlerror();
    return side;
  }
  side.lock = reinterpret_cast<LockFn>(dlsym(module, lock));
  side.unlock = reinterpret_cast<LockFn>(dlsym(module, unlock));
  return side;
}

// A thread holds a's lock of rank 0 as the fork comes, and then takes b's of
// the allocator's rank. One list takes a's first, waiting for the thread,
// which finds b's free. A list per module would have each module's handler
// take its own locks, b's first (the later registered handler runs first),
// and then wait for a's, held by the thread that waits for b's: the fork
// would never return.
int fork_while_a_is_held(const Side& a, const Side& b) {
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
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

TEST(CoreForkList, OneRankOrderAcrossSeparatelyBuiltSharedObjects) {
  const Side a = load(CORE_REGISTRY_A, "registry_lock_a", "registry_unlock_a");
  const Side b = load(CORE_REGISTRY_B, "registry_lock_b", "registry_unlock_b");
  ASSERT_TRUE(a.lock != nullptr && a.unlock != nullptr && b.lock != nullptr && b.unlock != nullptr);
  // A mutex joins the fork list on its first lock.
  for (const Side& side : {a, b}) {
    for (unsigned rank : {0u, tolvek::kForkRankAllocator}) {
      side.lock(rank);
      side.unlock(rank);
    }
  }
  // In a child of its own, which the test kills if its fork never returns.
  const pid_t pid = fork();
  if (pid == 0) _exit(fork_while_a_is_held(a, b));
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_NE(done, 0) << "the fork never returned: it took b's lock of the allocator's rank before a's of rank 0";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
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

}  // namespace
