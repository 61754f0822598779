// Logical type descriptors and the process-wide intern registry.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>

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

// Returns the one registry entry equal to d, appending a copy (reserved bytes
// zeroed) when there is none. Entries never move and live until exit, so the
// pointer can be kept in any column and compared by address.
//
// The registry must be one per process even when several loaded modules carry
// this code. It is therefore a function-local static of an inline function with
// default visibility: the compiler emits the statics as unique (vague-linkage)
// symbols, which the dynamic loader binds to a single definition process-wide.
// Never build this header with hidden visibility.
//
// The lock is fork-safe and constant-initialised; the registry is made under
// it, so that no fork finds the registry's initialisation guard half taken.
__attribute__((visibility("default"), noinline)) inline const LogicalType* logical_type_intern(
    const LogicalType& d) {
  static tolvek::ForkSafeMutex registry_mutex;
  std::lock_guard<tolvek::ForkSafeMutex> lock(registry_mutex);
  static std::deque<LogicalType> registry;
  for (const LogicalType& e : registry) {
    if (logical_type_same(e, d)) return &e;
  }
  LogicalType copy = d;
  copy.reserved[0] = 0;
  copy.reserved[1] = 0;
  registry.push_back(copy);
  return &registry.back();
}
