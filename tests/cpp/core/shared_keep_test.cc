// The allocator's keep across modules: the two core_registry_<side> shared
// objects of extra.cmake, each with its own copy of the release allocator,
// loaded privately as the interpreter loads extension modules, keep their
// released blocks in one keep: a block one copy releases another copy hands
// out again and releases, and the bound holds for both together.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "testing/sanitizer.h"

namespace {

using AllocFn = void* (*)(uint64_t);
using FreeFn = void (*)(void*);

struct Copy {
  AllocFn alloc = nullptr;
  FreeFn free = nullptr;
};

Copy load(const char* path, const char* alloc, const char* release) {
  Copy copy;
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    ADD_FAILURE() << dlerror();
    return copy;
  }
  copy.alloc = reinterpret_cast<AllocFn>(dlsym(module, alloc));
  copy.free = reinterpret_cast<FreeFn>(dlsym(module, release));
  return copy;
}

TEST(CoreSharedKeep, OneKeepAcrossSeparatelyBuiltSharedObjects) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "blocks go back at once under AddressSanitizer";
  const Copy a = load(CORE_REGISTRY_A, "registry_alloc_a", "registry_free_a");
  const Copy b = load(CORE_REGISTRY_B, "registry_alloc_b", "registry_free_b");
  ASSERT_TRUE(a.alloc && a.free && b.alloc && b.free);
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // Released by a, taken again by b and released by b: one keep, and one
  // table of mapped blocks, since b knows a's block for one of its own.
  void* block = a.alloc(8 * kMiB);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 8 * kMiB);
  a.free(block);
  void* again = b.alloc(8 * kMiB);
  EXPECT_EQ(again, block);
  b.free(again);
  EXPECT_EQ(a.alloc(8 * kMiB), block);
  a.free(block);
  // Nine blocks of 33 MiB released by the two copies in turn: what both keep
  // is 256 MiB, not 256 MiB each. The seven newest come back whole, the two
  // oldest do not.
  std::vector<void*> blocks;
  for (int i = 0; i < 9; ++i) blocks.push_back((i % 2 ? b : a).alloc(33 * kMiB));
  for (int i = 0; i < 9; ++i) (i % 2 ? a : b).free(blocks[static_cast<size_t>(i)]);
  std::vector<void*> again_all;
  for (int i = 0; i < 9; ++i) again_all.push_back(a.alloc(33 * kMiB));
  int found = 0;
  for (void* p : again_all) {
    for (size_t i = 2; i < blocks.size(); ++i) found += p == blocks[i] ? 1 : 0;
  }
  EXPECT_EQ(found, 7);
  for (void* p : again_all) b.free(p);
}

// A program that links the library itself shares the modules' keep too: it
// exports its copy, which the modules bind to.
extern "C" char tolvek_large_blocks_v1;

TEST(CoreSharedKeep, AProgramAndItsModulesShareOneKeep) {
  void* module = dlopen(CORE_REGISTRY_A, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_EQ(dlsym(module, "tolvek_large_blocks_v1"), static_cast<void*>(&tolvek_large_blocks_v1));
}

}  // namespace
