// What the keep's tests share: each case runs in a child process of its own,
// which starts with an empty keep and where a keep gone wrong harms no other
// test; a case returns 0, or the number of the check that failed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "testing/child_process.h"
#include "tolvek/core/block_keep.h"

namespace keep_test {

inline constexpr uint64_t kKiB = uint64_t{1} << 10;
inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// Each body's result, run in a child of its own (all at once); nothing for a
// child that ended on a signal.
inline std::vector<std::optional<int>> in_children(const std::vector<std::function<int()>>& bodies) {
  return testing_support::run_in_children<int>(bodies);
}

// Whether any page of [p, p + bytes) is mapped in this process.
inline bool any_page_mapped(const void* p, uint64_t bytes) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> one(1);
  for (uint64_t at = 0; at < bytes; at += page) {
    if (mincore(const_cast<char*>(static_cast<const char*>(p)) + at, page, one.data()) == 0) return true;
  }
  return false;
}

// Whether [p, p + bytes) is unmapped but for what of it lies in the block
// [later, later + later_bytes), which the system may have mapped there since,
// or in the page on either side of it (the redzones under AddressSanitizer).
inline bool gone_but_for(const void* p, uint64_t bytes, const void* later, uint64_t later_bytes) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<uintptr_t>(later) - page;
  later_bytes += 2 * page;
  std::vector<unsigned char> one(1);
  for (uint64_t at = 0; at < bytes; at += page) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p) + at;
    if (a >= from && a - from < later_bytes) continue;
    if (mincore(reinterpret_cast<void*>(a), page, one.data()) == 0) return false;
  }
  return true;
}

// The keep's rules, given what the caller holds; null when they hold.
inline const char* broken_rule(const std::vector<void*>& held) {
  return tolvek_keep::check_invariants(held.data(), held.size());
}

}  // namespace keep_test
