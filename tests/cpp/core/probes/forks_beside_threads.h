// Forks beside threads that take and give back blocks of the keep through
// copies of the library, for the probes whose copies must share the fork
// handlers and the keep: a child forked while a thread holds a lock that no
// handler took waits for it for ever.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "testing/child_process.h"

namespace probes {

struct Copy {
  void* (*alloc)(uint64_t) = nullptr;
  void (*free)(void*) = nullptr;
};

// A block large enough to be the keep's, taken under its lock.
inline constexpr uint64_t kKeptBlock = uint64_t{1} << 20;

// Forks `forks` times while a thread per copy takes and gives back blocks
// through it; each child takes and gives back one block through every copy
// and exits. 0 when every child ended within 10 s, else 1.
inline int fork_beside_threads(const std::vector<Copy>& copies, int forks) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const Copy& copy : copies) {
    threads.emplace_back([&stop, copy] {
      while (!stop.load(std::memory_order_relaxed)) {
        void* block = copy.alloc(kKeptBlock);
        if (block != nullptr) std::memset(block, 1, 64);
        copy.free(block);
      }
    });
  }
  int failed = 0;
  for (int i = 0; i < forks && failed == 0; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (const Copy& copy : copies) copy.free(copy.alloc(kKeptBlock));
      _exit(0);
    }
    int status = 0;
    if (pid < 0 || !testing_support::wait_within(pid, std::chrono::seconds(10), &status) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      failed = 1;
    }
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  return failed;
}

}  // namespace probes
