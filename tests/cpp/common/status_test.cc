#include "vinlo/src/common/status.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vinlo {
namespace {

TEST(StatusTest, SuccessHasCodeZeroAndNoMessage) {
  Status s = Status::Ok();
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(static_cast<int32_t>(s.code), 0);
  EXPECT_TRUE(s.message.empty());
  EXPECT_TRUE(Status().ok());
}

TEST(StatusTest, CodeNumbersAndNamesAreStable) {
  const struct {
    Code code;
    int32_t number;
    const char* name;
  } cases[] = {
      {Code::Ok, 0, "Ok"},
      {Code::NotVinlo, 1, "NotVinlo"},
      {Code::Truncated, 2, "Truncated"},
      {Code::UnsupportedVersion, 3, "UnsupportedVersion"},
      {Code::WrongEndianness, 4, "WrongEndianness"},
      {Code::UnknownChecksum, 5, "UnknownChecksum"},
      {Code::ChecksumMismatch, 6, "ChecksumMismatch"},
      {Code::Malformed, 7, "Malformed"},
      {Code::UnsupportedSection, 8, "UnsupportedSection"},
      {Code::UnsupportedEncoding, 9, "UnsupportedEncoding"},
      {Code::UnsupportedType, 10, "UnsupportedType"},
      {Code::OutOfMemory, 11, "OutOfMemory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int32_t>(c.code), c.number);
    EXPECT_STREQ(code_name(c.code), c.name);
  }
  EXPECT_EQ(code_name(static_cast<Code>(12)), nullptr);
}

TEST(StatusTest, FailFormatsAndKeepsCode) {
  Status s = fail<kReadMessageBytes>(Code::ChecksumMismatch,
                                     "column '%s' row group %u — recorded %llu, computed %llu",
                                     "price", 3u, 10ULL, 11ULL);
  EXPECT_EQ(s.code, Code::ChecksumMismatch);
  EXPECT_EQ(s.message, "column 'price' row group 3 — recorded 10, computed 11");
}

// A message is cut to the buffer size minus one, never rejected.
TEST(StatusTest, WriterMessageIsCutToItsFirst511Characters) {
  const std::string long_name(1000, 'n');
  const std::string full = "column '" + long_name + "' is bad";
  Status s = fail<kWriteMessageBytes>(Code::UnsupportedType, "column '%s' is bad",
                                      long_name.c_str());
  EXPECT_EQ(s.code, Code::UnsupportedType);
  EXPECT_EQ(s.message, full.substr(0, 511));
}

TEST(StatusTest, CutHappensExactlyAtTheBoundary) {
  const size_t sizes[] = {kReadMessageBytes, kAdviceMessageBytes, kReadFileMessageBytes,
                          kCodecMessageBytes, kProbeMessageBytes, kShortTextBytes, 1};
  for (size_t n : sizes) {
    const std::string fits(n - 1, 'a');
    const std::string over(n, 'b');
    EXPECT_EQ(format_cut(n, "%s", fits.c_str()), fits) << n;
    EXPECT_EQ(format_cut(n, "%s", over.c_str()), over.substr(0, n - 1)) << n;
  }
}

Status reserve_past_max_size() {
  std::vector<uint64_t> v;
  v.reserve(v.max_size() + 1);
  return Status::Ok();
}

// The boundary of a public call: a failed allocation, and in a release build
// a container asked for more than it can hold, end the call OutOfMemory; a
// status passes through as it is, and any other exception is not the
// boundary's to hide.
TEST(StatusTest, TheBoundaryOfACallTurnsFailedAllocationsIntoOutOfMemory) {
  std::vector<Status> failed = {catch_out_of_memory([]() -> Status { throw std::bad_alloc(); })};
#if !defined(VINLO_CHECKED_SIZES)
  failed.push_back(catch_out_of_memory(reserve_past_max_size));
#endif
  for (const Status& s : failed) {
    EXPECT_EQ(s.code, Code::OutOfMemory);
    EXPECT_EQ(s.message, "out of memory");
  }
  const Status passed =
      catch_out_of_memory([] { return fail_read(Code::Malformed, "column '%s'", "c"); });
  EXPECT_EQ(passed.code, Code::Malformed);
  EXPECT_EQ(passed.message, "column 'c'");
  EXPECT_THROW(catch_out_of_memory([]() -> Status { throw std::invalid_argument("x"); }),
               std::invalid_argument);
  // Held in the string itself: reporting a failed allocation allocates nothing.
  EXPECT_LE(out_of_memory().message.size(), std::string().capacity());
}

// In the checked builds a container asked for more than it can hold is a
// size computed wrong: the process ends, saying so, for the tests and the
// fuzzers to see.
TEST(StatusDeathTest, ALengthErrorEndsTheProcessInCheckedBuilds) {
#if !defined(VINLO_CHECKED_SIZES)
  GTEST_SKIP() << "only builds with VINLO_CHECKED_SIZES check";
#else
  EXPECT_DEATH(catch_out_of_memory(reserve_past_max_size),
               "std::length_error \\(.*\\): a size computed wrong, not memory run out");
#endif
}

}  // namespace
}  // namespace vinlo
