/*
 * Allocates the memory a read decodes into: column buffers rounded to an alignment and zeroed
 * beyond the bytes the caller overwrites, uninitialised codec scratch, and a release that skips
 * the allocator's reuse. allocate_section_buffer is allocate_buffer at 8-byte alignment, with its
 * failure passed through checksum_failure_first.
 */
#include "vinlo/src/read/read_buffers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tolvek/core/page_advice.h"
#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/read/chunk_node.h"

namespace vinlo::chunk {

Status allocate_buffer(size_t size, size_t alignment, TolvekBuffer* out, size_t overwritten) {
  size_t n = size;
  if (alignment >= 2) {
    // Rounding would wrap size_t, so a huge declared size fails here rather than becoming a tiny
    // block.
    if (n > SIZE_MAX - (alignment - 1)) {
      return fail(Code::OutOfMemory, "failed to allocate %zu bytes", size);
    }
    // alignment is a power of two: size 13, alignment 8 gives (20 & ~7) = 16.
    n = (n + alignment - 1) & ~(alignment - 1);
  }
  // A zero size still gets a real block: 8 bytes at alignment 8, 1 byte at alignment 0 or 1.
  if (n == 0) n = alignment == 0 ? 1 : alignment;
  void* p = tolvek_malloc(n);
  if (p == nullptr) return fail(Code::OutOfMemory, "failed to allocate %zu bytes", n);
  tolvek::advise_huge_pages(p, n);
  // Clamped so the memset length never wraps: n 16 and overwritten 10 zeroes bytes 10 to 15;
  // overwritten 40 zeroes nothing.
  const size_t keep = std::min(overwritten, n);
  std::memset(static_cast<uint8_t*>(p) + keep, 0, n - keep);
  *out = tolvek_adopt(p);
  return Status::Ok();
}

Status allocate_section_buffer(const SectionRef& ref, const char* column, size_t size,
                               TolvekBuffer* out, size_t overwritten) {
  Status allocated = allocate_buffer(size, 8, out, overwritten);
  return allocated.ok() ? allocated : checksum_failure_first(ref, column, std::move(allocated));
}

Status allocate_scratch(uint64_t size, TolvekBuffer* out) {
  // From the vector allocator, which keeps large released blocks: a read
  // decompresses into scratch of the same sizes row group after row group.
  void* p = size > SIZE_MAX ? nullptr : tolvek_malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    return fail(Code::OutOfMemory, "failed to allocate %llu bytes",
                static_cast<unsigned long long>(size));
  }
  *out = tolvek_adopt(p);
  return Status::Ok();
}

void give_back_now(TolvekBuffer* buffer) { tolvek_free_now(buffer->release()); }

}  // namespace vinlo::chunk
