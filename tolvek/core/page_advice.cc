#include "tolvek/core/page_advice.h"

#include "tolvek/core/block_keep.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstddef>

namespace tolvek {

void advise_huge_pages(void* p, uint64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (p == nullptr || bytes < kHugePageAdviceMin) return;
  // A block the allocator mapped is advised whole: advice on part of it would
  // split it into several mappings, which the keep could not resize.
  if (tolvek_keep::advise_huge_pages(p)) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace tolvek
