// Logical type descriptors and the process-wide intern registry.
#pragma once
#include <cstdint>
#include <mutex>
#include <new>

#include "tolvek/core/fork_safe_mutex.h"

// Qualifies a physical type. Stored in files byte for byte as in memory, at any
// byte offset, hence byte alignment: a reader may view file bytes through it.
struct __attribute__((packed)) LogicalType {
  uint8_t kind = 0;
  uint8_t unit = 0;
  int16_t offset_minutes = 0;
  uint8_t precision = 0;
  uint8_t scale = 0;
  uint8_t reserved[2] = {0, 0};  // zero in every descriptor we make; never compared
  uint32_t dimension = 0;        // FIXED_DIM_102: half the item width in bytes
};
static_assert(sizeof(LogicalType) == 12, "LogicalType is a 12-byte file record");

// Equality as interning sees it: the six named fields, never the reserved bytes.
inline bool logical_type_same(const LogicalType& a, const LogicalType& b) {
  return a.kind == b.kind && a.unit == b.unit && a.offset_minutes == b.offset_minutes &&
         a.precision == b.precision && a.scale == b.scale && a.dimension == b.dimension;
}

namespace tolvek::detail {

// A run of registry entries. Runs are allocated one after another as the
// registry grows, and never freed.
struct LogicalTypeRun {
  static constexpr uint32_t kEntries = 340;  // a run fills 4 KiB
  LogicalTypeRun* next = nullptr;
  uint32_t used = 0;
  LogicalType entries[kEntries];
};

// The registry: all-zero bytes are an empty one whose lock is free. One for
// the process, however many copies of this code it loads (process_state.h):
// every copy reads the others' entries through it.
struct LogicalTypeRegistry {
  ForkSafeMutex mutex;
  LogicalTypeRun* first;
  LogicalTypeRun* last;
};

// The process's registry, or null where none could be mapped.
LogicalTypeRegistry* shared_logical_types() noexcept;

}  // namespace tolvek::detail

// Returns the one registry entry equal to d, appending a copy (reserved bytes
// zeroed) when there is none. Entries never move and live until exit, so the
// pointer can be kept in any column and compared by address. Throws
// std::bad_alloc where memory for it cannot be had.
//
// The lock is fork-safe and the registry needs no initialisation, so no fork
// finds it half made.
inline const LogicalType* logical_type_intern(const LogicalType& d) {
  tolvek::detail::LogicalTypeRegistry* shared = tolvek::detail::shared_logical_types();
  if (shared == nullptr) throw std::bad_alloc();
  tolvek::detail::LogicalTypeRegistry& registry = *shared;
  std::lock_guard<tolvek::ForkSafeMutex> lock(registry.mutex);
  for (const tolvek::detail::LogicalTypeRun* run = registry.first; run != nullptr; run = run->next) {
    for (uint32_t i = 0; i < run->used; ++i) {
      if (logical_type_same(run->entries[i], d)) return &run->entries[i];
    }
  }
  tolvek::detail::LogicalTypeRun* run = registry.last;
  if (run == nullptr || run->used == tolvek::detail::LogicalTypeRun::kEntries) {
    if (registry.first == nullptr) tolvek::first_call_starts("logical types");
    auto* fresh = new tolvek::detail::LogicalTypeRun();
    if (run == nullptr) {
      registry.first = fresh;
    } else {
      run->next = fresh;
    }
    registry.last = run = fresh;
  }
  LogicalType& entry = run->entries[run->used++];
  entry = d;
  entry.reserved[0] = 0;
  entry.reserved[1] = 0;
  return &entry;
}
