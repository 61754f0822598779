// A ForkSafeStatic<T> whose T holds the library's fork-safe objects, forked
// while another thread makes T: the child makes T again over a mutex and a
// once that the parent's unfinished run had put on the fork list.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "testing/child_process.h"
#include "tolvek/core/fork_safe_mutex.h"

namespace {

constexpr auto kChildTime = std::chrono::seconds(10);

// The process in which making T waits for the fork, and what it waits for.
std::atomic<pid_t> g_slowed_in{0};
std::atomic<bool> g_begun{false};
std::atomic<bool> g_forked{false};

struct Made {
  tolvek::ForkSafeMutex mutex;
  tolvek::ForkSafeStatic<int> inner;  // its once joins the list as T is made
  pid_t made_in = 0;

  Made() {
    // Locked and let go before the fork, which waits for a held mutex.
    { std::lock_guard<tolvek::ForkSafeMutex> hold(mutex); }
    inner.get([] { return 7; });
    made_in = getpid();
    if (made_in != g_slowed_in.load()) return;
    g_begun.store(true);
    const auto until = std::chrono::steady_clock::now() + kChildTime;
    while (!g_forked.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
};

constinit tolvek::ForkSafeStatic<Made> g_made;

Made& made() {
  return g_made.get([] { return Made(); });
}

// The grandchild: makes T, uses it, and forks.
int grandchild() {
  alarm(kChildTime.count());  // a fork that never returns ends it
  Made& m = made();
  if (m.made_in != getpid() || m.inner.get([] { return 0; }) != 7) return 1;
  { std::lock_guard<tolvek::ForkSafeMutex> hold(m.mutex); }
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  alarm(0);  // the wait below ends a child that never returns from its fork
  int status = 0;
  if (pid < 0 || !testing_support::wait_within(pid, kChildTime, &status)) return 2;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3;
}

TEST(CoreForkSafeStatic, ChildForkedWhileTIsMadeMakesItAgainAndForks) {
  const auto result = testing_support::run_in_children<int>({[] {
    alarm(4 * kChildTime.count());
    g_slowed_in.store(getpid());
    std::thread first([] { made(); });
    const auto until = std::chrono::steady_clock::now() + kChildTime;
    while (!g_begun.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    const pid_t pid = g_begun.load() ? fork() : -1;
    if (pid == 0) _exit(grandchild());
    g_forked.store(true);
    first.join();
    int status = 0;
    if (pid < 0) return 10;
    if (!testing_support::wait_within(pid, 3 * kChildTime, &status)) return 11;
    if (WIFSIGNALED(status)) return 20 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 12;
  }});
  ASSERT_TRUE(result[0].has_value()) << "the child ended before it reported";
  EXPECT_EQ(*result[0], 0) << "in the grandchild, 1: T not made again, 2: its fork's child hung (or no fork), "
                              "3: that child failed; 10: T's making never began or the fork failed; "
                              "11: the grandchild hung; 20 + n: the grandchild ended on signal n "
                              "(14: its fork never returned)";
}

}  // namespace
