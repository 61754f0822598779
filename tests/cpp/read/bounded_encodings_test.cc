// An element column cut to the rows its parent reaches still has its every
// declared code and slot checked, except where the encoding alone keeps them
// valid: codes packed at a width whose largest value is below data_length,
// lengths packed at a width that keeps every string inline. Those values are
// not read past the ones kept, so that width-0 sections declaring 2^32 - 1
// of them cost what a few do. One bit more, and every value is read again
// and refused where it is wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crafted_files.h"
#include "read_test_support.h"
#include "testing/column_builders.h"
#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/read/read_ops.h"

namespace {

using namespace vinlo;
using crafted::Bytes;

constexpr uint32_t kRows = 16;  // the element column's; the list reaches the first
constexpr uint32_t kOddRow = 9;

// `values` bit-packed at the width their largest needs.
crafted::Section packed(uint16_t kind, const std::vector<uint32_t>& values) {
  const unsigned width = bitpack_width_u32(values.data(), static_cast<uint32_t>(values.size()));
  crafted::Section s;
  s.kind = kind;
  s.encoding = BITPACK;
  s.stored.resize(bitpack_plan(static_cast<uint32_t>(values.size()), width).bytes);
  bitpack_write(values.data(), static_cast<uint32_t>(values.size()), width, s.stored.data());
  s.encoded_bytes = s.stored.size();
  s.plain_bytes = 4 * values.size();
  return s;
}

// kRows values, 0 but `odd` at row kOddRow.
std::vector<uint32_t> zeros_but(uint32_t odd) {
  std::vector<uint32_t> v(kRows, 0);
  v[kOddRow] = odd;
  return v;
}

// An ARRAY "a" of one row, offsets 0 and 1, over `element`.
Bytes one_list_over(uint32_t element_type, const crafted::NodeChunk& element) {
  crafted::NodeChunk list;
  list.record.length = list.record.data_length = 1;
  list.record.selection_kind = IDENTITY;
  crafted::Section offsets;
  offsets.stored = fixture::raw(std::vector<int32_t>{0, 1});
  offsets.encoded_bytes = offsets.plain_bytes = 8;
  list.sections.push_back(offsets);
  return crafted::tree_file({footer_fixture::array_column("a", element_type)}, 1, {list, element});
}

// An INT64 element of kRows codes packed at 2 bits over `data_length` values.
Bytes codes_file(uint32_t data_length, uint32_t odd_code) {
  crafted::NodeChunk e;
  e.record.length = kRows;
  e.record.data_length = data_length;
  e.record.selection_kind = STORED;
  std::vector<int64_t> values;
  for (uint32_t i = 0; i < data_length; ++i) values.push_back(10 + i);
  crafted::Section data;
  data.stored = fixture::raw(values);
  data.encoded_bytes = data.plain_bytes = data.stored.size();
  e.sections = {data, packed(kSelection, zeros_but(odd_code))};
  return one_list_over(INT64, e);
}

// A VARCHAR element of kRows empty strings but one of `odd_length` bytes at
// arena offset 0, with no arena: lengths packed at the width that one needs.
Bytes slots_file(uint32_t odd_length) {
  crafted::NodeChunk e;
  e.record.length = e.record.data_length = kRows;
  e.record.slot_count = kRows;
  e.record.selection_kind = STORED;
  e.sections.push_back(packed(kSlotLane0, zeros_but(odd_length)));
  for (uint16_t k = 1; k < 4; ++k) e.sections.push_back(packed(kSlotLane0 + k, zeros_but(0)));
  e.sections.push_back(packed(kSelection, std::vector<uint32_t>(kRows, 0)));
  return one_list_over(VARCHAR, e);
}

std::string one_list(CxxColumn element) {
  return read_test::dump_morsel(builders::morsel({{"a", builders::array({0, 1}, std::move(element))}}));
}

// Whether the values past those kept are read shows only in time (the
// width-0 sections of FullCount, declaring 2^32 - 1 values, end at once);
// what shows here is that a width that cannot hold a wrong value reads, and
// that one bit more has the value it allows found and refused.
TEST(BoundedEncodings, AWidthThatCannotHoldAWrongValueReadsAndOneBitMoreIsChecked) {
  struct Case {
    const char* what;
    Bytes file;
    std::string result;  // the rows read, or the refusal
  };
  const std::vector<Case> cases = {
      {"codes of 2 bits over 4 values", codes_file(4, 3), one_list(builders::constant<int64_t>(INT64, 10, 1))},
      {"codes of 2 bits over 3 values", codes_file(3, 3),
       "column 'a.element': selection[9] == 3 is out of range for data_length 3"},
      {"lengths of 3 bits", slots_file(7), one_list(builders::strings_constant(VARCHAR, "", 1))},
      {"lengths of 4 bits", slots_file(13),
       "column 'a.element': slot 9 spans arena bytes [0, 13) but only 0 are present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CxxMorsel m;
    const Status s = read_morsel(c.file.data(), c.file.size(), 0, ReadOptions{}, &m);
    EXPECT_EQ(s.ok() ? read_test::dump_morsel(m) : s.message, c.result);
  }
}

}  // namespace
