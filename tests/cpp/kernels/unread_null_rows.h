// Columns whose null rows cannot be read: the kernels that promise never to
// read a null row's value get a column whose elements end exactly at an
// unreadable page, and whose null rows point past that end, so a read of one
// faults instead of passing unseen.
#pragma once
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/kit.h"
#include "tolvek/core/sentinels.h"

namespace unread_null_rows {

// Elements of T whose last one ends where an unreadable page begins.
template <class T>
class GuardedElements {
 public:
  explicit GuardedElements(const std::vector<T>& values) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = values.size() * sizeof(T);
    span_ = (bytes + page_ - 1) / page_ * page_ + page_;
    base_ = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(static_cast<uint8_t*>(base_) + span_ - page_, page_, PROT_NONE), 0);
    data_ = static_cast<uint8_t*>(base_) + span_ - page_ - bytes;
    if (bytes > 0) std::memcpy(data_, values.data(), bytes);
  }
  ~GuardedElements() { munmap(base_, span_); }
  GuardedElements(const GuardedElements&) = delete;
  GuardedElements& operator=(const GuardedElements&) = delete;
  const void* data() const { return data_; }

 private:
  void* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t span_ = 0, page_ = 0;
};

// Two columns of n rows over `d` guarded elements (d < n) whose null rows
// cannot be read: `coded` reads its rows through codes, a null row's code far
// past the elements; `identity` reads row i as element i through the shared
// identity selection, every row from d on null. Rows below d are valid or
// null at random.
template <class T>
struct UnreadableNulls {
  GuardedElements<T> elements;
  std::vector<uint32_t> codes;
  std::vector<uint8_t> coded_validity, identity_validity;
  TolvekVector coded{}, identity{};

  UnreadableNulls(const std::vector<T>& values, uint32_t n, uint64_t seed) : elements(values) {
    const uint32_t d = static_cast<uint32_t>(values.size());
    kit::Rng rng(seed);
    codes.resize(n);
    coded_validity.assign((n + 7) / 8, 0);
    identity_validity.assign((n + 7) / 8, 0);
    for (uint32_t i = 0; i < n; ++i) {
      const bool valid = rng() % 3 != 0;
      codes[i] = valid ? static_cast<uint32_t>(rng() % d) : 0x7FFFFFF0u;
      if (valid) coded_validity[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      if (valid && i < d) identity_validity[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    for (TolvekVector* v : {&coded, &identity}) {
      v->data = elements.data();
      v->data_length = d;
      v->length = n;
    }
    coded.selection = codes.data();
    coded.validity = coded_validity.data();
    identity.selection = tolvek_identity_sel(n);
    identity.validity = identity_validity.data();
  }
};

}  // namespace unread_null_rows
