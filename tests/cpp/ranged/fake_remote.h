// An in-process stand-in for a remote object: it serves only the byte ranges
// asked for, each in its own allocation of exactly that size (so that a read
// outside a fetched range shows under AddressSanitizer), records every
// request, and frees what it served when told to.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vinlo/src/common/read_records.h"

namespace ranged_test {

class FakeRemote {
 public:
  explicit FakeRemote(std::vector<uint8_t> object) : object_(std::move(object)) {}

  uint64_t size() const { return object_.size(); }

  // The bytes [offset, offset + length) in a fresh allocation of exactly
  // `length` bytes, alive until release().
  vinlo::FetchedRange fetch(uint64_t offset, uint64_t length) {
    if (offset > object_.size() || length > object_.size() - offset) {
      throw std::out_of_range("request past the end of the object");
    }
    requests_.push_back(vinlo::ByteRange{offset, length});
    bytes_served_ += length;
    served_.push_back(std::make_unique<uint8_t[]>(length));
    uint8_t* copy = served_.back().get();
    if (length > 0) std::memcpy(copy, object_.data() + offset, length);
    return vinlo::FetchedRange{offset, length, copy};
  }

  std::vector<vinlo::FetchedRange> fetch(const std::vector<vinlo::ByteRange>& plan) {
    std::vector<vinlo::FetchedRange> out;
    for (const vinlo::ByteRange& r : plan) out.push_back(fetch(r.offset, r.length));
    return out;
  }

  // The last `length` bytes of the object.
  vinlo::FetchedRange fetch_last(uint64_t length) {
    return fetch(object_.size() - length, length);
  }

  // Frees everything served so far; ranges handed out before dangle.
  void release() { served_.clear(); }

  const std::vector<vinlo::ByteRange>& requests() const { return requests_; }
  uint64_t bytes_served() const { return bytes_served_; }
  void forget_requests() {
    requests_.clear();
    bytes_served_ = 0;
  }

 private:
  std::vector<uint8_t> object_;
  std::vector<std::unique_ptr<uint8_t[]>> served_;
  std::vector<vinlo::ByteRange> requests_;
  uint64_t bytes_served_ = 0;
};

}  // namespace ranged_test
