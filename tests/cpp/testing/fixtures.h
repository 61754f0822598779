// The files committed for the tests and the fuzz targets (fuzz seeds,
// version-2 files) are each made by a generator in the tests, so that any
// of them can be made again byte for byte. With VINLO_WRITE_FIXTURES=1 in the
// environment (`make fixtures`) a generator's file is written afresh into the
// source tree; otherwise the committed file must be exactly what the
// generator makes, so that a change of the writer or of a generator that
// would alter a committed file is seen in the next test run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

inline bool writing_fixtures() {
  const char* env = std::getenv("VINLO_WRITE_FIXTURES");
  return env != nullptr && std::string(env) == "1";
}

// `relative` is the file's path under the source root, such as
// "tests/fuzz/seeds/fuzz_read/zero_rows.vinlo".
inline void keep_fixture(const std::string& relative, const std::vector<uint8_t>& bytes) {
  SCOPED_TRACE(relative);
  const std::filesystem::path path = std::filesystem::path(VINLO_SOURCE_DIR) / relative;
  if (writing_fixtures()) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "could not write " << path;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path << " is missing: `make fixtures` writes it";
  const std::vector<uint8_t> committed((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  EXPECT_TRUE(committed == bytes) << path << " is not what its generator makes (" << committed.size()
                                  << " bytes committed, " << bytes.size()
                                  << " generated): `make fixtures` writes it afresh";
}

}  // namespace testing_support
