// A module that links the library through its CMake target, as a program's
// plug-in does, and that the tests load, use and close (dlclose).
#include <mutex>

#include "tolvek/core/fork_safe_mutex.h"

namespace {
tolvek::ForkSafeMutex g_mutex;
tolvek::ForkSafeOnce g_once;
int g_runs = 0;
}  // namespace

// Puts this module's mutex and once on the process's fork list.
extern "C" __attribute__((visibility("default"))) int closed_module_use() {
  g_once.call([] { ++g_runs; });
  std::lock_guard<tolvek::ForkSafeMutex> hold(g_mutex);
  return g_runs;
}
