// A program with the core's code of its own, which the build rewrites with
// patchelf after the link (extra.cmake), as Nix and conda rewrite programs:
// its program headers grow or move, and a segment may come in front of its
// ELF header. It loads the module at argv[1] (core_registry_b) and checks, in
// order: its data untouched by what found the process's state (2), that it
// was rewritten as argv[2] says, "rpath" or "needed" (3), the module's entry points (4), one state for both
// copies (5), a block mapped by either released by the other and found again
// (6), its data still untouched (7), forks beside both copies' threads (8).
// Exit 0 when all hold.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/probes/forks_beside_threads.h"
#include "tolvek/core/process_state.h"
#include "tolvek/core/vector_alloc.h"

namespace {

constexpr size_t kDataBytes = 65536;

struct Pattern {
  unsigned char bytes[kDataBytes];
  constexpr Pattern() : bytes() {
    for (size_t i = 0; i < kDataBytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  }
};

}  // namespace

// This file comes first in the link, so its data lies in front of the
// library's anchor (in .data) and of everything in .bss: a place found a page
// or more below the anchor falls in them.
constinit Pattern g_set;
unsigned char g_zero[kDataBytes];

namespace {

bool data_untouched() {
  constexpr Pattern expected;
  for (size_t i = 0; i < kDataBytes; ++i) {
    if (g_set.bytes[i] != expected.bytes[i] || g_zero[i] != 0) return false;
  }
  return true;
}

// A block mapped by one copy, released by the other, is the one the first
// finds next.
bool crosses(const probes::Copy& maps, const probes::Copy& releases) {
  constexpr uint64_t kBytes = uint64_t{8} << 20;
  tolvek_testing_give_back_kept_blocks();
  void* block = maps.alloc(kBytes);
  if (block == nullptr) return false;
  std::memset(block, 1, kBytes);
  releases.free(block);
  if (tolvek_kept_bytes() != kBytes) return false;
  void* again = maps.alloc(kBytes);
  releases.free(again);
  return again == block;
}

bool rewritten(std::string_view how) {
  if (how == "needed") {
    void* added = dlopen("libutil.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (added != nullptr) dlclose(added);
    return added != nullptr;
  }
  // The dynamic section the loader read: the tool may have moved it.
  link_map* program = nullptr;
  if (dlinfo(dlopen(nullptr, RTLD_LAZY), RTLD_DI_LINKMAP, &program) != 0 || program == nullptr) return false;
  for (const ElfW(Dyn)* d = program->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_RUNPATH || d->d_tag == DT_RPATH) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  if (!data_untouched()) return 2;
  if (!rewritten(argv[2])) return 3;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 4;
  const auto its_anchor = reinterpret_cast<const void* (*)()>(dlsym(module, "registry_anchor_b"));
  const probes::Copy plugin{reinterpret_cast<void* (*)(uint64_t)>(dlsym(module, "registry_alloc_b")),
                            reinterpret_cast<void (*)(void*)>(dlsym(module, "registry_free_b"))};
  if (its_anchor == nullptr || plugin.alloc == nullptr || plugin.free == nullptr) return 4;
  const auto* theirs = static_cast<const tolvek::detail::ProcessAnchor*>(its_anchor());
  tolvek::detail::ProcessState* state = tolvek::detail::process_state();
  if (state == nullptr || theirs->state.load() != state) return 5;
  const probes::Copy program{tolvek_malloc, tolvek_free};
  if (!crosses(program, plugin) || !crosses(plugin, program)) return 6;
  if (!data_untouched()) return 7;
  return probes::fork_beside_threads({program, plugin}, 50) == 0 ? 0 : 8;
}
