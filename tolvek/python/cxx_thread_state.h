// Keeps the C++ runtime's per-thread state from being allocated by a call
// that runs out of memory (tolvek/python/cxx_tls/cxx_tls.cc says how). Each
// extension module calls this when it loads, before anything it runs can
// throw.
#pragma once
#include <dlfcn.h>

namespace tolvek_py {

// Loads libtolvek_cxx_tls.so, found through the calling module's rpath, for
// the life of the process. When the loader refuses it, libstdc++'s block stays
// one that each thread allocates on first use, as it would be without it.
inline void make_cxx_thread_state_static() {
  if (dlopen("libtolvek_cxx_tls.so", RTLD_NOW | RTLD_LOCAL) == nullptr) (void)dlerror();
}

}  // namespace tolvek_py
