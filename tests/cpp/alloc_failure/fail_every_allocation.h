// Every allocation failing from the k-th on, for k = 0, 1, 2, ... until a
// call makes all its allocations: the vector allocator's and operator new's
// (a container's, a string's) alike, drawn from one budget. At each k a call
// of the public interface must end as it does with nothing failing, or with
// OutOfMemory; nothing may leave it as an exception, and nothing may leak
// (the sanitizer build's leak check sees every k).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/common/status.h"

namespace alloc_failure {

// One call with every allocation from the k-th on failing, none for k < 0.
struct Outcome {
  vinlo::Status status;
  bool threw = false;
  bool spent = false;  // the budget ran out: an allocation may have failed
};

// Arms the budget around `call` alone: nothing the test does itself, and
// nothing of the test framework's, falls inside it.
template <class Call>
Outcome run_failing_from(int64_t k, Call& call) {
  Outcome o;
  tolvek_testing_fail_every_allocation(k);
  try {
    o.status = call();
  } catch (...) {
    o.threw = true;
  }
  o.spent = tolvek_testing_fail_every_allocation(-1) == 0;
  return o;
}

inline std::string describe(const vinlo::Status& s) {
  return std::string(vinlo::code_name(s.code)) + ": " + s.message;
}

// Runs `call` (which returns a Status) at every k until one run leaves budget
// unspent, so that no allocation of it failed. `reset` runs before each run
// and `check(status)` after each that ended as the unfailed run did, both with
// nothing failing; every other run must end OutOfMemory. Returns how many
// runs there were.
template <class Reset, class Call, class Check>
int64_t expect_out_of_memory_or_done(Reset reset, Call call, Check check) {
  constexpr int64_t kMostRuns = 100000;
  reset();
  const Outcome unfailed = run_failing_from(-1, call);
  EXPECT_FALSE(unfailed.threw);
  EXPECT_NE(unfailed.status.code, vinlo::Code::OutOfMemory) << unfailed.status.message;
  check(unfailed.status);
  for (int64_t k = 0; k < kMostRuns; ++k) {
    reset();
    const Outcome got = run_failing_from(k, call);
    if (got.threw) {
      ADD_FAILURE() << "an exception left the call with " << k << " allocations allowed";
      return k + 1;
    }
    if (got.status.code == unfailed.status.code && got.status.message == unfailed.status.message) {
      check(got.status);
    } else if (got.status.code != vinlo::Code::OutOfMemory) {
      ADD_FAILURE() << "with " << k << " allocations allowed: " << describe(got.status)
                    << "; unfailed: " << describe(unfailed.status);
      return k + 1;
    }
    if (!got.spent) return k + 1;
  }
  ADD_FAILURE() << "still failing after " << kMostRuns << " runs";
  return kMostRuns;
}

// As above for a call whose outcome is all there is to check.
template <class Call>
int64_t expect_out_of_memory_or_done(Call call) {
  return expect_out_of_memory_or_done([] {}, call, [](const vinlo::Status&) {});
}

}  // namespace alloc_failure
