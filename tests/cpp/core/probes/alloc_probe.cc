// Runs allocator scenarios in a fresh process and reports on stdout, one
// "key value" line each; trace records go to stderr.
//
//   sizes                    real sizes of blocks requested with 1000, 70000 and 200000 bytes
//   cycle <bytes>...         allocate each size, then free them in order;
//                            prints "block <ptr> <real>" per block
//   account                  charge/uncharge counters around a 70000 and a 100-byte block
//   sentinels                usable bytes behind the shared buffers after set requests
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tolvek/core/sentinels.h"
#include "tolvek/core/vector_alloc.h"
#ifndef ALLOC_PROBE_NO_HOOKS
#include "tolvek/runtime/mem_hooks.h"
#endif

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  if (std::strcmp(mode, "sizes") == 0) {
    for (uint64_t n : {1000ULL, 70000ULL, 200000ULL}) {
      void* p = std::malloc(n);
      std::printf("real %llu %llu\n", static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(malloc_usable_size(p)));
      std::free(p);
    }
    return 0;
  }
  if (std::strcmp(mode, "cycle") == 0) {
    std::vector<void*> blocks;
    for (int i = 2; i < argc; ++i) {
      void* p = tolvek_malloc(std::strtoull(argv[i], nullptr, 10));
      std::printf("block %p %llu\n", p, static_cast<unsigned long long>(tolvek_real_size(p)));
      blocks.push_back(p);
    }
    std::fflush(stdout);
    for (void* p : blocks) tolvek_free(p);
    tolvek_free(nullptr);
    return 0;
  }
  if (std::strcmp(mode, "account") == 0) {
    void* big = tolvek_malloc(70000);
    void* small = tolvek_malloc(100);
    const unsigned long long real = tolvek_real_size(big);
    tolvek_free(small);
    tolvek_free(big);
    std::printf("real %llu\n", real);
#ifndef ALLOC_PROBE_NO_HOOKS
    std::printf("charged %llu\n", static_cast<unsigned long long>(tolvek_runtime_charged_bytes()));
    std::printf("uncharged %llu\n", static_cast<unsigned long long>(tolvek_runtime_uncharged_bytes()));
    std::printf("charge_calls %llu\n", static_cast<unsigned long long>(tolvek_runtime_charge_calls()));
    std::printf("uncharge_calls %llu\n", static_cast<unsigned long long>(tolvek_runtime_uncharge_calls()));
#endif
    std::printf("done 1\n");
    return 0;
  }
  if (std::strcmp(mode, "sentinels") == 0) {
    auto usable = [](const void* p) {
      return static_cast<unsigned long long>(tolvek_real_size(p));
    };
    const uint32_t* first = tolvek_identity_sel(1);
    std::printf("identity_1 %llu\n", usable(first));
    const uint32_t* grown = tolvek_identity_sel(1025);
    std::printf("identity_1025 %llu\n", usable(grown));
    std::printf("identity_moved %d\n", first != grown ? 1 : 0);
    std::printf("validity_1 %llu\n", usable(tolvek_zero_validity(1)));
    std::printf("validity_8193 %llu\n", usable(tolvek_zero_validity(8193)));
    std::printf("zero_1 %llu\n", usable(tolvek_zero_sel(1)));
    return 0;
  }
  return 2;
}
