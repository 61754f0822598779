// The seeds of the open fuzz target, which takes its input as a whole file,
// as the last bytes of an object and as a bare footer: whole files that open,
// from the writer and assembled record by record, and a head, a tail and
// footers alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "read/footer_fixture.h"
#include "testing/fixtures.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/read_ops.h"

namespace {

using namespace vinlo;
using footer_fixture::Bytes;

// The footer of a file that opens.
Bytes footer_of(const Bytes& file) {
  uint16_t version = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  const Status st = open_file(file.data(), file.size(), &version, &offset, &length);
  EXPECT_TRUE(st.ok()) << st.message;
  if (!st.ok()) return {};
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
               file.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

TEST(OpenSeedFixtures, FilesAndTheirParts) {
  const std::string dir = "tests/fuzz/seeds/fuzz_open/";
  footer_fixture::Options seven_rows;
  seven_rows.row_counts = {7};
  const Bytes assembled = footer_fixture::assembled_sample().bytes();
  const Bytes accelerated = footer_fixture::write_sample(3, true);
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"assembled_array", assembled},
      {"assembled_no_columns", footer_fixture::make_file({}, seven_rows).bytes()},
      {"writer_one_row_group", footer_fixture::write_sample(1, false)},
      {"writer_accelerated", accelerated},
  };
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    FileReader reader;
    const Status st = open_reader(file.data(), file.size(), &reader);
    EXPECT_TRUE(st.ok()) << st.message;
    testing_support::keep_fixture(dir + name, file);
  }
  testing_support::keep_fixture(dir + "head_only", Bytes(assembled.begin(), assembled.begin() + kFileHeadBytes));
  testing_support::keep_fixture(dir + "tail_only", Bytes(assembled.end() - kFileTailBytes, assembled.end()));
  testing_support::keep_fixture(dir + "assembled_footer_only", footer_of(assembled));
  testing_support::keep_fixture(dir + "writer_accelerated_footer", footer_of(accelerated));
}

}  // namespace
