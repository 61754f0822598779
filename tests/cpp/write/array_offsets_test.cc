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

// The pass over the offsets reads them in blocks; wherever the fault lies in
// a block, a step or the tail, the first offset at fault is the one named.
TEST(ArrayOffsets, TheFirstFaultIsNamedWhereverItLies) {
  std::vector<uint32_t> list_counts;
  for (uint32_t n = 0; n <= 20; ++n) list_counts.push_back(n);
  for (uint32_t n : {31, 32, 33, 34, 35, 63, 64, 65, 66}) list_counts.push_back(n);
  for (const uint32_t n : list_counts) {
    // Offsets 2, 4, 6, ...: every one of them can be made to dip below the
    // one before without being negative.
    std::vector<int32_t> offsets(n + 1);
    for (uint32_t i = 0; i <= n; ++i) offsets[i] = 2 * static_cast<int32_t>(i) + 2;
    for (uint32_t at = 0; at <= n; ++at) {
      struct Fault {
        std::vector<int32_t> offsets;
        uint32_t element_count;
        std::string message;
      };
      std::vector<Fault> faults;
      std::vector<int32_t> negative = offsets;
      negative[at] = -1;
      faults.push_back({negative, 2 * n + 2,
                        "column 'a': array offset[" + std::to_string(at) + "] is negative (-1)"});
      if (at > 0) {
        std::vector<int32_t> dip = offsets;
        dip[at] = offsets[at - 1] - 1;
        faults.push_back({dip, 2 * n + 2,
                          "column 'a': array offsets are not monotonic (offset[" + std::to_string(at) +
                              "] == " + std::to_string(dip[at]) + " follows " +
                              std::to_string(offsets[at - 1]) + ")"});
      }
      const uint32_t short_count = static_cast<uint32_t>(offsets[at]) - 1;
      faults.push_back({offsets, short_count,
                        "column 'a': array offset[" + std::to_string(at) + "] == " +
                            std::to_string(offsets[at]) + " addresses past the " +
                            std::to_string(short_count) + " child elements"});
      for (const Fault& f : faults) {
        const std::vector<int64_t> elements(f.element_count);
        CxxMorsel m = builders::morsel({{"a", lists(f.offsets, builders::dense<int64_t>(INT64, elements))}});
        std::vector<uint8_t> out;
        const Status st = write_morsel(m, WriteOptions{}, &out);
        EXPECT_EQ(st.message, f.message) << n << " lists";
      }
    }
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
