#include "tolvek/core/sentinels.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tolvek/core/fork_safe_mutex.h"
#include "tolvek/core/vector_alloc.h"

const uint32_t g_sel_sentinel = 0;

namespace {

// The three shared buffers, private to this module. Each count is kept in 64
// bits so that the doubling reaches every u32 request (a u32 count would stop
// at 2^31 and never grow past it). The statics are constant-initialised, so
// they are ready before any call; the buffers themselves are never freed.
std::atomic<void*> g_identity_ptr{nullptr};
std::atomic<uint64_t> g_identity_cap{0};  // entries
tolvek::ForkSafeMutex g_identity_mutex;
std::atomic<void*> g_zero_ptr{nullptr};
std::atomic<uint64_t> g_zero_cap{0};  // entries
tolvek::ForkSafeMutex g_zero_mutex;
std::atomic<void*> g_validity_ptr{nullptr};
std::atomic<uint64_t> g_validity_cap_bytes{0};
tolvek::ForkSafeMutex g_validity_mutex;

// One growable shared buffer: its published pointer and count, its mutex and
// how to fill it.
struct SharedBuffer {
  const char* name;
  uint64_t unit_bytes;
  bool identity;
  std::atomic<void*>& ptr;
  std::atomic<uint64_t>& count;
  // Held while the larger buffer is allocated: rank 0, below the
  // allocator's. Fork-safe: a child forked during a growth would otherwise
  // wait on it for ever.
  tolvek::ForkSafeMutex& mutex;
  // Outgrown buffers, never freed (their holders may still read them); kept
  // here only so they stay reachable, which leak checkers rely on. The count
  // doubles from 1024, so at most 23 buffers ever exist.
  void* retired[64];
  int retired_count;
};

SharedBuffer g_identity{"identity selection", 4, true, g_identity_ptr, g_identity_cap, g_identity_mutex, {}, 0};
SharedBuffer g_zero{"zero selection", 4, false, g_zero_ptr, g_zero_cap, g_zero_mutex, {}, 0};
SharedBuffer g_validity{"zero validity", 1, false, g_validity_ptr, g_validity_cap_bytes, g_validity_mutex, {}, 0};

// The buffer of `b` holding at least `need` units, grown if it must be. When
// the larger buffer cannot be allocated: null, with its size in `*failed_bytes`,
// and the published buffer left as it was.
const void* grow(SharedBuffer& b, uint64_t need, uint64_t* failed_bytes) {
  if (b.count.load(std::memory_order_acquire) >= need) return b.ptr.load(std::memory_order_acquire);
  std::lock_guard<tolvek::ForkSafeMutex> lock(b.mutex);
  const uint64_t current = b.count.load(std::memory_order_relaxed);
  if (current >= need) return b.ptr.load(std::memory_order_relaxed);
  const uint64_t count = tolvek::detail::sentinel_grown_count(current, need);
  const uint64_t bytes = count * b.unit_bytes;
  void* p = tolvek_malloc(bytes);
  if (p == nullptr) {
    *failed_bytes = bytes;
    return nullptr;
  }
  if (b.identity) {
    uint32_t* sel = static_cast<uint32_t*>(p);
    for (uint64_t i = 0; i < count; ++i) sel[i] = static_cast<uint32_t>(i);
  } else {
    std::memset(p, 0, bytes);
  }
  // Pointer before count: a reader that sees the new count sees a buffer at
  // least that large. The old buffer stays valid for its holders.
  if (void* old = b.ptr.load(std::memory_order_relaxed)) b.retired[b.retired_count++] = old;
  b.ptr.store(p, std::memory_order_release);
  b.count.store(count, std::memory_order_release);
  return p;
}

const void* get(SharedBuffer& b, uint64_t need) {
  uint64_t bytes = 0;
  const void* p = grow(b, need, &bytes);
  if (p == nullptr) {
    // The getters' callers never check the result, so a short or null buffer
    // would be read out of bounds; end the process instead.
    std::fprintf(stderr, "tolvek: cannot allocate %llu bytes for the shared %s buffer\n",
                 static_cast<unsigned long long>(bytes), b.name);
    std::fflush(stderr);
    std::abort();
  }
  return p;
}

// Bytes of the zero validity bitmap that cover n rows: whole 8-byte words.
uint64_t validity_need(uint32_t n) { return (static_cast<uint64_t>(n) + 63) / 64 * 8; }

}  // namespace

namespace tolvek {
bool is_shared_identity_sel(const uint32_t* sel) {
  return sel != nullptr && sel == g_identity_ptr.load(std::memory_order_acquire);
}

bool reserve_shared_buffers(uint32_t n, unsigned which) {
  if (n == 0) return true;  // the getters answer 0 rows with the static sentinel
  uint64_t bytes = 0;
  if ((which & kSharedIdentitySel) != 0 && grow(g_identity, n, &bytes) == nullptr) return false;
  if ((which & kSharedZeroSel) != 0 && grow(g_zero, n, &bytes) == nullptr) return false;
  if ((which & kSharedZeroValidity) != 0 && grow(g_validity, validity_need(n), &bytes) == nullptr) return false;
  return true;
}
}  // namespace tolvek

namespace tolvek::detail {
uint64_t sentinel_grown_count(uint64_t current, uint64_t need) {
  uint64_t count = current == 0 ? kSentinelInitialCount : current;
  while (count < need) count *= 2;
  return count;
}
}  // namespace tolvek::detail

extern "C" const uint32_t* tolvek_identity_sel(uint32_t n) {
  if (n == 0) return &g_sel_sentinel;
  return static_cast<const uint32_t*>(get(g_identity, n));
}

extern "C" const uint32_t* tolvek_zero_sel(uint32_t n) {
  if (n == 0) return &g_sel_sentinel;
  return static_cast<const uint32_t*>(get(g_zero, n));
}

extern "C" const uint8_t* tolvek_zero_validity(uint32_t n) {
  if (n == 0) return reinterpret_cast<const uint8_t*>(&g_sel_sentinel);
  return static_cast<const uint8_t*>(get(g_validity, validity_need(n)));
}
