// Advice to the kernel about large buffers a call is about to fill.
#pragma once

#include <cstdint>

namespace tolvek {

// Buffers from this size up are worth backing with huge pages.
inline constexpr uint64_t kHugePageAdviceMin = uint64_t{4} << 20;

// Asks for huge pages behind the whole 2 MiB pages of [p, p + bytes), so that
// filling a fresh buffer takes one fault per 2 MiB rather than per 4 KiB.
// Advice only: nothing changes if the system declines, and it is a no-op for
// buffers below kHugePageAdviceMin. Call it before the buffer is first written.
void advise_huge_pages(void* p, uint64_t bytes);

}  // namespace tolvek
