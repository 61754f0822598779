// The files committed for the tests and the fuzz targets (fuzz seeds,
// version-2 files) are each made by a generator in the tests, so that any
// of them can be made again byte for byte. With VINLO_WRITE_FIXTURES=1 in the
// environment (`make fixtures`) a generator's file is written afresh into the
// source tree; otherwise the committed file must be exactly what the
// generator makes, so that a change of the writer or of a generator that
// would alter a committed file is seen in the next test run.
//
// A generator is a test whose suite name ends in "Fixtures"
// (TEST(ReadSeedFixtures, ...), in a test folder's .cc file): `make
// fixtures` runs the tests that match the gtest filter `*Fixtures.*` in the
// binaries of the folders that define such suites, and keep_fixture fails any
// other test that calls it, so that no generator can be left out.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

inline bool writing_fixtures() {
  const char* env = std::getenv("VINLO_WRITE_FIXTURES");
  return env != nullptr && std::string(env) == "1";
}

// Why the running test may not keep a fixture; empty when it may.
inline std::string fixture_test_refusal() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return "keep_fixture is called outside a test";
  const std::string suite = test->test_suite_name();
  const std::string suffix = "Fixtures";
  if (suite.size() >= suffix.size() && suite.compare(suite.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return "";
  }
  return "keep_fixture is called from " + suite + "." + test->name() +
         ", whose suite name does not end in \"Fixtures\": `make fixtures` runs only the tests "
         "that match *Fixtures.*, so it would never write this file";
}

// `relative` is the file's path under the source root, such as
// "tests/fuzz/seeds/fuzz_read/zero_rows.vinlo".
inline void keep_fixture(const std::string& relative, const std::vector<uint8_t>& bytes) {
  SCOPED_TRACE(relative);
  const std::string refusal = fixture_test_refusal();
  ASSERT_TRUE(refusal.empty()) << refusal;
  const std::filesystem::path path = std::filesystem::path(VINLO_SOURCE_DIR) / relative;
  std::vector<uint8_t> committed;
  bool present = false;
  {
    std::ifstream in(path, std::ios::binary);
    if (in.good()) {
      committed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      present = true;
    }
  }
  if (writing_fixtures()) {
    if (present && committed == bytes) return;
    // Written beside the file and renamed over it, so that a run stopped
    // halfway leaves the old file or the new one, never a part.
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    ASSERT_FALSE(error) << "could not make " << path.parent_path() << ": " << error.message();
    const std::filesystem::path part = path.string() + ".part" + std::to_string(::getpid());
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      out.close();
      ASSERT_TRUE(out.good()) << "could not write " << part;
    }
    std::filesystem::rename(part, path, error);
    ASSERT_FALSE(error) << "could not rename " << part << " to " << path << ": " << error.message();
    return;
  }
  ASSERT_TRUE(present) << path << " is missing: `make fixtures` writes it";
  if (committed == bytes) return;
  size_t first = 0;
  while (first < committed.size() && first < bytes.size() && committed[first] == bytes[first]) ++first;
  ADD_FAILURE() << path << " is not what its generator makes (" << committed.size() << " bytes committed, "
                << bytes.size() << " generated, the first difference at byte " << first
                << "): `make fixtures` writes it afresh";
}

}  // namespace testing_support
