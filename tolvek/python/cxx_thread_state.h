// Keeps a call that runs out of memory from having to allocate the C++
// runtime's per-thread state (libstdc++'s thread-local block: the exception
// globals that every throw and catch reads). Each extension module calls
// make_cxx_thread_state_static when it loads, and make_cxx_thread_state at
// the start of every call into it.
#pragma once
#include <cxxabi.h>
#include <dlfcn.h>

namespace tolvek_py {

// Whether libstdc++'s block sits in static TLS, so that no thread allocates
// it. Written only while a module loads, under the import lock.
inline bool g_cxx_thread_state_static = false;

// Loads libtolvek_cxx_tls.so, found through the calling module's rpath, for
// the life of the process (tolvek/python/cxx_tls/cxx_tls.cc says how that
// makes the block static). The loader refuses it once another module has
// used one of libstdc++'s thread-locals (a throw, a catch, std::call_once)
// before: glibc has then given that thread the block on its first use, and
// each new thread gets it the same way, from malloc, ending the process when
// that fails.
inline void make_cxx_thread_state_static() {
  if (dlopen("libtolvek_cxx_tls.so", RTLD_NOW | RTLD_LOCAL) != nullptr) {
    g_cxx_thread_state_static = true;
  } else {
    (void)dlerror();
  }
}

// Where the block is not static: makes this thread's now, before the call
// allocates anything large, so that an exception later in the call, when
// memory may have run out, needs no allocation. Once made, reaching it again
// costs a call that reads it; glibc allocates a module's whole block at its
// first use, and libstdc++'s is the only one an exception path of these
// modules reaches (theirs have none).
inline void make_cxx_thread_state() {
  if (g_cxx_thread_state_static) return;
  __cxxabiv1::__cxa_eh_globals* globals = __cxxabiv1::__cxa_get_globals();
  // Declared const, so a call whose result goes unused could be dropped.
  asm volatile("" : : "r"(globals));
}

}  // namespace tolvek_py
