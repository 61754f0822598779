// A program linked by README's hand-written line that loads a plugin carrying
// its own copy of the library (plugin.cc): a block either copy maps, the other
// releases, and a block either releases is the one the other's next request
// of its size takes, since the process has one keep, however the plugin was
// loaded or linked; and a fork while a thread of the program grows a shared
// selection and threads allocate through the plugin returns, since the
// process has one fork list, which takes every copy's locks in one order.
//
//   host CASE PLUGIN local|deepbind
//
// Each check runs in a child of its own, so that one that crashes (a mapped
// block given to free()) still leaves a line saying which, and the next ones
// run on a fresh process. Exits 0 when every check passed.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "tolvek/core/sentinels.h"
#include "tolvek/core/vector_alloc.h"

namespace {

using AllocFn = void* (*)(uint64_t);
using FreeFn = void (*)(void*);

struct Side {
  const char* name;
  AllocFn alloc;
  FreeFn free;
};

const char* g_case = "";

bool touch(void* p, uint64_t n, const Side& by) {
  if (p == nullptr) {
    std::fprintf(stderr, "test-consumer %s: FAILED: the %s could not allocate %llu bytes\n", g_case, by.name,
                 static_cast<unsigned long long>(n));
    return false;
  }
  std::memset(p, 0x5a, n);
  return true;
}

// A block `from` maps, written whole and released by `to`.
bool crosses(const Side& from, const Side& to, uint64_t n) {
  void* p = from.alloc(n);
  if (!touch(p, n, from)) return false;
  to.free(p);
  return true;
}

// A block `from` releases is the block `to`'s next request of its size gets.
bool one_keep(const Side& from, const Side& to, uint64_t n) {
  void* p = from.alloc(n);
  if (!touch(p, n, from)) return false;
  from.free(p);
  void* again = to.alloc(n);
  const bool same = again == p;
  if (!same) {
    std::fprintf(stderr,
                 "test-consumer %s: FAILED: a block of %llu bytes the %s released at %p: the %s's next "
                 "request of that size got %p\n",
                 g_case, static_cast<unsigned long long>(n), from.name, p, to.name, again);
  }
  to.free(again);
  return same;
}

// Forks again and again while threads allocate through `to` (the plugin,
// whose copy took the allocator's lock first) and a thread of the program
// grows the shared selections, holding each one's lock while it allocates.
// Were the copies' fork lists two, the later registered (the plugin's) would
// take the allocator's lock before the program's took a selection's, which
// the growing thread holds while it waits for the allocator's: the fork would
// never return. A hung fork ends the check on its alarm. At most `n` forks,
// as many as the selections take to grow.
bool forks_while_growing(const Side&, const Side& to, uint64_t n) {
  alarm(30);
  void* first = to.alloc(uint64_t{1} << 20);
  if (!touch(first, uint64_t{1} << 20, to)) return false;
  to.free(first);
  std::atomic<bool> grown{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      uint64_t size = (uint64_t{128} + 64 * static_cast<uint64_t>(t)) << 10;
      while (!grown.load(std::memory_order_relaxed)) {
        void* p = to.alloc(size);
        if (p != nullptr) static_cast<volatile char*>(p)[0] = 1;
        to.free(p);
        size = size >= (uint64_t{2} << 20) ? uint64_t{128} << 10 : size * 3 / 2;
      }
    });
  }
  threads.emplace_back([&] {
    // From the first length that allocates a block of 128 KiB or more.
    for (uint32_t rows = 1u << 15; rows <= (1u << 22); rows *= 2) {
      tolvek_identity_sel(rows);
      tolvek_zero_sel(rows);
      tolvek_zero_validity(rows * 8);
    }
    grown.store(true);
  });
  bool ok = true;
  for (uint64_t i = 0; i < n && ok && !grown.load(); ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  grown.store(true);
  for (std::thread& t : threads) t.join();
  return ok;
}

using CheckFn = bool (*)(const Side&, const Side&, uint64_t);

// Runs one check in a child process; false, with a line on standard error,
// when it failed or crashed.
bool run(CheckFn check, const char* what, const Side& from, const Side& to, uint64_t n) {
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return false;
  }
  if (child == 0) _exit(check(from, to, n) ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    std::perror("waitpid");
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "test-consumer %s: FAILED: %s, %llu from the %s to the %s: killed by signal %d (%s)\n",
                 g_case, what, static_cast<unsigned long long>(n), from.name, to.name, WTERMSIG(status),
                 WTERMSIG(status) == SIGALRM ? "hung" : strsignal(WTERMSIG(status)));
  } else {
    std::fprintf(stderr, "test-consumer %s: FAILED: %s, %llu from the %s to the %s\n", g_case, what,
                 static_cast<unsigned long long>(n), from.name, to.name);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[3], "local") != 0 && std::strcmp(argv[3], "deepbind") != 0)) {
    std::fprintf(stderr, "usage: host CASE PLUGIN local|deepbind\n");
    return 2;
  }
  g_case = argv[1];
  int flags = RTLD_NOW | RTLD_LOCAL;
  if (std::strcmp(argv[3], "deepbind") == 0) flags |= RTLD_DEEPBIND;
  void* module = dlopen(argv[2], flags);
  if (module == nullptr) {
    std::fprintf(stderr, "test-consumer %s: FAILED: %s\n", g_case, dlerror());
    return 1;
  }
  const Side plugin{"plugin", reinterpret_cast<AllocFn>(dlsym(module, "plugin_alloc")),
                    reinterpret_cast<FreeFn>(dlsym(module, "plugin_free"))};
  if (plugin.alloc == nullptr || plugin.free == nullptr) {
    std::fprintf(stderr, "test-consumer %s: FAILED: %s lacks plugin_alloc or plugin_free\n", g_case, argv[2]);
    return 1;
  }
  const Side program{"program", tolvek_malloc, tolvek_free};

  // A large block, and a small one of those the allocator maps (128 KiB or more).
  bool ok = true;
  for (const uint64_t n : {uint64_t{8} << 20, uint64_t{200} << 10}) {
    for (const auto& [from, to] : {std::pair{&program, &plugin}, std::pair{&plugin, &program}}) {
      ok &= run(crosses, "a block released by the copy that did not map it", *from, *to, n);
      ok &= run(one_keep, "a block released and requested again", *from, *to, n);
    }
  }
  for (int round = 0; round < 6; ++round) {
    ok &= run(forks_while_growing, "forks while the program grows the shared selections", program, plugin, 50);
  }
  return ok ? 0 : 1;
}
