#include "tolvek/kernels/bulk_copy.h"

#include <cstring>

#include "tolvek/core/streamed_copy.h"

namespace tolvek::ops {

void copy_to_result(void* dst, const void* src, uint64_t bytes) {
  if (bytes < kStreamingCopyFromBytes) {
    std::memcpy(dst, src, bytes);
    return;
  }
  streamed_copy(dst, src, bytes);
  // The result may be read on another thread once it is handed out.
  fence_streamed_copies();
}

}  // namespace tolvek::ops
