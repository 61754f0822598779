// The offsets of an ARRAY are checked before anything of it is staged, as a
// reader checks them: a file whose offsets are negative, out of order or past
// the element column would be refused by every read, so the write is refused
// instead, in the reader's words. Only the offsets the view holds are read: a
// dictionary or a constant of lists holds fewer than its rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/column_builders.h"
#include "vinlo/src/write/file_writer.h"

namespace vinlo {
namespace {

// An ARRAY over `offsets` (all it holds) whose rows read `codes`; dense
// when there are none.
CxxColumn lists(const std::vector<int32_t>& offsets, CxxColumn element,
                const std::vector<uint32_t>& codes = {}) {
  CxxColumn c = builders::array(offsets, std::move(element));
  if (!codes.empty()) {
    builders::set_codes_shape(*c.owner, static_cast<uint32_t>(offsets.size() - 1), codes);
    c.view = c.owner->view;
  }
  return c;
}

CxxColumn four_elements() { return builders::dense<int64_t>(INT64, {1, 2, 3, 4}); }

TEST(ArrayOffsets, FaultsAreRefusedInTheReadersWordsBeforeAnythingIsStaged) {
  struct Case {
    const char* what;
    std::vector<int32_t> offsets;
    std::vector<uint32_t> codes;
    const char* message;
  };
  const Case cases[] = {
      {"negative first", {-1, 0, 2}, {}, "column 'a': array offset[0] is negative (-1)"},
      {"negative later", {0, 2, -3, 4}, {}, "column 'a': array offset[2] is negative (-3)"},
      {"descending", {0, 3, 1, 4}, {},
       "column 'a': array offsets are not monotonic (offset[2] == 1 follows 3)"},
      {"past the elements", {0, 2, 5}, {},
       "column 'a': array offset[2] == 5 addresses past the 4 child elements"},
      {"a dictionary's", {0, 3, 2}, {1, 0, 1, 1, 0},
       "column 'a': array offsets are not monotonic (offset[2] == 2 follows 3)"},
      {"a dictionary's past the elements", {1, 6}, {0, 0, 0},
       "column 'a': array offset[1] == 6 addresses past the 4 child elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CxxMorsel m = builders::morsel({{"a", lists(c.offsets, four_elements(), c.codes)}});
    FileWriter writer;
    std::vector<uint8_t> out;
    ASSERT_TRUE(writer.begin(WriteOptions{}, &out).ok());
    const Status st = writer.add_row_group(m);
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(writer.staged_bytes(), 0u);
  }
}

TEST(ArrayOffsets, AnElementListsOffsetsAreCheckedByItsOwnName) {
  CxxColumn inner = lists({0, 2, 1}, four_elements());
  CxxMorsel m = builders::morsel({{"a", lists({0, 1, 2}, std::move(inner))}});
  std::vector<uint8_t> out;
  const Status st = write_morsel(m, WriteOptions{}, &out);
  EXPECT_EQ(st.message, "column 'a.element': array offsets are not monotonic (offset[2] == 1 follows 2)");
}

// What a view holds past its last list is never read, nor checked: a
// constant of lists holds two offsets, whatever its rows.
TEST(ArrayOffsets, OnlyTheOffsetsAViewHoldsAreRead) {
  CxxColumn constant = builders::array({1, 3}, four_elements());
  constant.owner->view.selection = tolvek_zero_sel(1000);
  constant.owner->view.length = 1000;
  constant.owner->view.flags = 0;
  constant.view = constant.owner->view;
  std::vector<uint8_t> out;
  const Status st = write_morsel(builders::morsel({{"c", constant}}), WriteOptions{}, &out);
  EXPECT_TRUE(st.ok()) << st.message;
}

}  // namespace
}  // namespace vinlo
