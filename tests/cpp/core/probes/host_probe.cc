// A program without the library that loads modules carrying it
// (core_registry_<side>, extra.cmake). Exit 0 when what argv[1] names holds:
//
//   decoy <g|h> <s> the module of side s, whose note designates a decoy in
//                   read-only memory or a place outside the module, loads,
//                   maps and releases a block, and the decoy is as the module
//                   was built (else 2, or a signal)
//   unload <l> <b>  l (linked without -z nodelete) loaded first, which
//                   registers the fork handlers, used, then b, then l closed:
//                   forks beside b's threads all end (else 2)
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/probes/forks_beside_threads.h"

namespace {

using LockFn = void (*)(unsigned rank);

void* entry(void* module, const char* name, char side) {
  char full[64];
  std::snprintf(full, sizeof full, "%s_%c", name, side);
  return dlsym(module, full);
}

probes::Copy copy_of(void* module, char side) {
  return {reinterpret_cast<void* (*)(uint64_t)>(entry(module, "registry_alloc", side)),
          reinterpret_cast<void (*)(void*)>(entry(module, "registry_free", side))};
}

int decoy(const char* path, char side) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 1;
  const auto decoy_at = reinterpret_cast<const void* (*)()>(entry(module, "registry_decoy_at", side));
  const probes::Copy g = copy_of(module, side);
  if (decoy_at == nullptr || g.alloc == nullptr || g.free == nullptr) return 1;
  unsigned char before[24];
  std::memcpy(before, decoy_at(), sizeof before);
  void* block = g.alloc(probes::kKeptBlock);
  if (block == nullptr) return 2;
  g.free(block);
  return std::memcmp(before, decoy_at(), sizeof before) == 0 ? 0 : 2;
}

int unload(const char* loose_path, const char* shared_path) {
  void* loose = dlopen(loose_path, RTLD_NOW | RTLD_LOCAL);
  if (loose == nullptr) return 1;
  const probes::Copy l = copy_of(loose, 'l');
  const auto lock = reinterpret_cast<LockFn>(entry(loose, "registry_lock", 'l'));
  const auto unlock = reinterpret_cast<LockFn>(entry(loose, "registry_unlock", 'l'));
  if (l.alloc == nullptr || l.free == nullptr || lock == nullptr || unlock == nullptr) return 1;
  for (unsigned rank : {0u, 1u}) {
    lock(rank);
    unlock(rank);
  }
  l.free(l.alloc(probes::kKeptBlock));
  void* shared = dlopen(shared_path, RTLD_NOW | RTLD_LOCAL);
  if (shared == nullptr) return 1;
  const probes::Copy b = copy_of(shared, 'b');
  if (b.alloc == nullptr || b.free == nullptr || dlclose(loose) != 0) return 1;
  return probes::fork_beside_threads({b}, 50) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "decoy" && argc == 4) return decoy(argv[2], argv[3][0]);
  if (what == "unload" && argc == 4) return unload(argv[2], argv[3]);
  return 1;
}
