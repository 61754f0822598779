// The engine's set of 64-bit hashes: open addressing with one control byte per
// slot, probed sixteen control bytes at a time. Membership is equality of the
// full hash. Its fields are read directly by the list-membership kernels and
// its layout is shared with the engine that builds the sets they receive.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace sylvarn::kestrum {

// Allocates without value-initialising: the control bytes alone say which
// hash slots are occupied.
template <class T>
struct uninitialized_allocator {
  using value_type = T;
  uninitialized_allocator() noexcept = default;
  template <class U>
  uninitialized_allocator(const uninitialized_allocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;  // default-init: left undefined
    } else {
      ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
    }
  }
  template <class U>
  bool operator==(const uninitialized_allocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const uninitialized_allocator<U>&) const noexcept { return false; }
};

class KestrumSet {
 public:
  static constexpr uint8_t kEmpty = 0x80;
  static constexpr size_t kGroup = 16;

  // An unsized set: capacity 0, no slots; the first insert sizes it.
  KestrumSet() = default;
  // Sized for `expected` hashes: capacity 16 when expected < 2, else the
  // smallest power of two >= expected, never below 16.
  explicit KestrumSet(uint64_t expected);

  // Adds h unless present; true when it was new. Grows first when full.
  bool insert(uint64_t h);
  // Whether h is present. Throws std::runtime_error on a set without slots.
  bool contains(uint64_t h) const;

  uint64_t capacity = 0;
  std::vector<uint8_t> ctrl;  // capacity + 15 bytes; the last 15 mirror the first 15
  std::vector<uint64_t, uninitialized_allocator<uint64_t>> slot_hashes;
  uint64_t size = 0;
  uint64_t growth_limit = 0;
  double max_load = 0.8;

 private:
  void rebuild(uint64_t new_capacity);
  void set_ctrl(uint64_t slot, uint8_t tag);
  // Slot index holding h, or with *found false the first empty slot of its
  // probe sequence.
  uint64_t probe(uint64_t h, bool* found) const;
};

}  // namespace sylvarn::kestrum

using sylvarn::kestrum::KestrumSet;
