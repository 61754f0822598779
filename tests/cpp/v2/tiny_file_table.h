// One version-2 file written out by hand, field by field, each with its
// offset: one row group holding an INT64 column "n" of 3 rows (with an 8-byte
// statistics blob) and a VARCHAR column "s" of 3 rows, the last one a
// 20-byte string that lives in the arena. Checksum fields name the byte range
// they cover; the test fills them in with XXH3-64. The builder's output for
// the same description (description()) must equal these bytes exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "v2/v2_file_builder.h"

namespace tiny_file {

struct Row {
  size_t offset;
  size_t width;           // bytes
  uint64_t value = 0;     // little-endian integer of `width` bytes
  std::string text = {};  // when not empty: these bytes instead of `value`
  size_t sum_from = 0, sum_to = 0;  // when sum_to > 0: XXH3-64 of [sum_from, sum_to)
  const char* what = "";
};

inline Row U(size_t at, size_t width, uint64_t value, const char* what) {
  return Row{at, width, value, {}, 0, 0, what};
}
inline Row T(size_t at, const std::string& text, const char* what) {
  return Row{at, text.size(), 0, text, 0, 0, what};
}
inline Row P(size_t at, size_t width, const char* what) {  // not interpreted: 0xA5 bytes
  return Row{at, width, 0, std::string(width, char(0xA5)), 0, 0, what};
}
inline Row X(size_t at, size_t from, size_t to, const char* what) {
  return Row{at, 8, 0, {}, from, to, what};
}

inline const std::string kLong = "twenty bytes of text";  // 20 bytes: lives in the arena

inline std::vector<Row> rows() {
  return {
      // ---- file head [0, 16)
      U(0, 4, 0x4C4E4956, "head magic \"VINL\""),
      U(4, 2, 2, "head version"),
      U(6, 1, 0, "endianness: little"),
      U(7, 1, 0, "checksum algorithm: XXH3-64"),
      U(8, 8, 0, "head reserved"),
      // ---- data region of row group 0 [16, 108)
      U(16, 8, 7, "n row 0"),
      U(24, 8, uint64_t(-5), "n row 1"),
      U(32, 8, 1ull << 40, "n row 2"),
      U(40, 4, 0, "s slot lane 0: length of row 0 (empty)"),
      U(44, 4, 2, "s slot lane 0: length of row 1"),
      U(48, 4, 20, "s slot lane 0: length of row 2"),
      U(52, 4, 0, "s slot lane 1: row 0"),
      U(56, 4, 0x6261, "s slot lane 1: row 1 inline bytes 0..3, \"ab\""),
      U(60, 4, 0x7477656E, "s slot lane 1: row 2 prefix \"twen\" big-endian"),
      U(64, 4, 0, "s slot lane 2: row 0"),
      U(68, 4, 0, "s slot lane 2: row 1 inline bytes 4..7"),
      U(72, 4, 0, "s slot lane 2: row 2"),
      U(76, 4, 0, "s slot lane 3: row 0"),
      U(80, 4, 0, "s slot lane 3: row 1 inline bytes 8..11"),
      U(84, 4, 0, "s slot lane 3: row 2 arena offset"),
      T(88, kLong, "s arena"),
      // ---- row-group 0 footer [108, 616)
      U(108, 8, 3, "rg footer row_count"),
      U(116, 4, 2, "rg footer column_count"),
      U(120, 4, 6, "rg footer section_count"),
      P(124, 24, "rg footer, not interpreted"),
      U(148, 4, 2, "rg footer writer_tag_bytes"),
      P(152, 4, "rg footer, not interpreted"),
      T(156, "rg", "rg footer writer tag"),
      //   column entry "n" [158, 238) + name
      U(158, 4, 101, "n field_id"),
      U(162, 4, 1, "n name_bytes"),
      U(166, 4, 4, "n type INT64"),
      U(170, 1, 0, "n vector_flags"),
      U(171, 1, 0, "n has_logical"),
      U(172, 1, 1, "n selection_kind IDENTITY"),
      U(173, 1, 0, "n value_order"),
      U(174, 4, 3, "n length"),
      U(178, 4, 3, "n data_length"),
      U(182, 4, 0, "n child_count"),
      U(186, 4, 0, "n data_first"),
      U(190, 4, 1, "n data_count"),
      U(194, 4, 8, "n statistics_bytes"),
      U(198, 8, 0, "n slot_count"),
      U(206, 8, 0, "n arena_used"),
      U(214, 8, 0, "n arena_capacity"),
      U(222, 1, 0, "n payloads_elided"),
      P(223, 3, "n, not interpreted"),
      U(226, 4, 1, "n index_first"),
      U(230, 4, 0, "n index_count"),
      P(234, 4, "n, not interpreted"),
      T(238, "n", "n name"),
      //   column entry "s" [239, 319) + name
      U(239, 4, 102, "s field_id"),
      U(243, 4, 1, "s name_bytes"),
      U(247, 4, 60, "s type VARCHAR"),
      U(251, 1, 0, "s vector_flags"),
      U(252, 1, 0, "s has_logical"),
      U(253, 1, 1, "s selection_kind IDENTITY"),
      U(254, 1, 0, "s value_order"),
      U(255, 4, 3, "s length"),
      U(259, 4, 3, "s data_length"),
      U(263, 4, 0, "s child_count"),
      U(267, 4, 1, "s data_first"),
      U(271, 4, 5, "s data_count"),
      U(275, 4, 0, "s statistics_bytes"),
      U(279, 8, 3, "s slot_count"),
      U(287, 8, 20, "s arena_used"),
      U(295, 8, 20, "s arena_capacity"),
      U(303, 1, 0, "s payloads_elided"),
      P(304, 3, "s, not interpreted"),
      U(307, 4, 6, "s index_first"),
      U(311, 4, 0, "s index_count"),
      P(315, 4, "s, not interpreted"),
      T(319, "s", "s name"),
      //   section 0: n data [320, 368)
      U(320, 2, 1, "kind data"), U(322, 1, 0, "encoding PLAIN"), U(323, 1, 0, "codec none"),
      U(324, 4, 0, "reserved"), U(328, 8, 16, "offset"), U(336, 8, 24, "stored"),
      U(344, 8, 24, "encoded"), U(352, 8, 24, "plain"), X(360, 16, 40, "checksum of [16, 40)"),
      //   section 1: s lane 0 [368, 416)
      U(368, 2, 6, "kind slot lane 0"), U(370, 1, 0, "encoding"), U(371, 1, 0, "codec"),
      U(372, 4, 0, "reserved"), U(376, 8, 40, "offset"), U(384, 8, 12, "stored"),
      U(392, 8, 12, "encoded"), U(400, 8, 12, "plain"), X(408, 40, 52, "checksum of [40, 52)"),
      //   section 2: s lane 1 [416, 464)
      U(416, 2, 7, "kind slot lane 1"), U(418, 1, 0, "encoding"), U(419, 1, 0, "codec"),
      U(420, 4, 0, "reserved"), U(424, 8, 52, "offset"), U(432, 8, 12, "stored"),
      U(440, 8, 12, "encoded"), U(448, 8, 12, "plain"), X(456, 52, 64, "checksum of [52, 64)"),
      //   section 3: s lane 2 [464, 512)
      U(464, 2, 8, "kind slot lane 2"), U(466, 1, 0, "encoding"), U(467, 1, 0, "codec"),
      U(468, 4, 0, "reserved"), U(472, 8, 64, "offset"), U(480, 8, 12, "stored"),
      U(488, 8, 12, "encoded"), U(496, 8, 12, "plain"), X(504, 64, 76, "checksum of [64, 76)"),
      //   section 4: s lane 3 [512, 560)
      U(512, 2, 9, "kind slot lane 3"), U(514, 1, 0, "encoding"), U(515, 1, 0, "codec"),
      U(516, 4, 0, "reserved"), U(520, 8, 76, "offset"), U(528, 8, 12, "stored"),
      U(536, 8, 12, "encoded"), U(544, 8, 12, "plain"), X(552, 76, 88, "checksum of [76, 88)"),
      //   section 5: s arena [560, 608)
      U(560, 2, 5, "kind arena"), U(562, 1, 0, "encoding"), U(563, 1, 0, "codec"),
      U(564, 4, 0, "reserved"), U(568, 8, 88, "offset"), U(576, 8, 20, "stored"),
      U(584, 8, 20, "encoded"), U(592, 8, 20, "plain"), X(600, 88, 108, "checksum of [88, 108)"),
      //   statistics blob of n: 8 bytes, flags and reserved word only
      U(608, 4, 0x4, "n statistics flags: null count"),
      U(612, 4, 0x5A5A5A5A, "n statistics reserved word"),
      // ---- file footer [616, 784)
      U(616, 4, 0x494C4E56, "footer magic \"VNLI\""),
      U(620, 2, 2, "layout_version"),
      U(622, 2, 0, "reserved"),
      U(624, 8, 3, "row_count"),
      U(632, 4, 1, "row_group_count"),
      U(636, 4, 2, "column_count"),
      T(640, "0123456789abcdef", "file_uuid"),
      U(656, 8, 1700000000000001, "created_at_unix_us"),
      U(664, 4, 2, "writer_tag_bytes"),
      P(668, 4, "footer header, not interpreted"),
      T(672, "w1", "writer tag"),
      //   row group entry 0 [674, 730)
      U(674, 8, 3, "row_count"),
      U(682, 8, 0, "first_row"),
      U(690, 8, 16, "data_offset"),
      U(698, 8, 92, "data_bytes"),
      U(706, 8, 108, "footer_offset"),
      X(714, 108, 616, "footer_checksum of [108, 616)"),
      U(722, 4, 508, "footer_bytes"),
      U(726, 4, 0, "reserved"),
      //   schema entry "n" [730, 751)
      U(730, 4, 101, "field_id"), U(734, 4, 1, "name_bytes"), U(738, 4, 4, "type INT64"),
      U(742, 1, 0, "has_logical"), P(743, 3, "not checked"), U(746, 4, 0, "child_count"),
      T(750, "n", "name"),
      //   schema entry "s" [751, 772)
      U(751, 4, 102, "field_id"), U(755, 4, 1, "name_bytes"), U(759, 4, 60, "type VARCHAR"),
      U(763, 1, 0, "has_logical"), P(764, 3, "not checked"), U(767, 4, 0, "child_count"),
      T(771, "s", "name"),
      //   cluster spec: no keys
      U(772, 2, 0, "key_count"), U(774, 2, 0, "reserved"),
      //   statistics area: row group 0, nodes 0 and 1, both absent
      U(776, 4, 0, "rg 0 node 0 statistics_bytes"),
      U(780, 4, 0, "rg 0 node 1 statistics_bytes"),
      // ---- tail [784, 808)
      U(784, 4, 168, "footer_bytes"),
      X(788, 616, 784, "footer checksum of [616, 784)"),
      U(796, 2, 2, "version"),
      U(798, 1, 0, "endianness"),
      U(799, 1, 0, "checksum algorithm"),
      U(800, 4, 0, "reserved"),
      U(804, 4, 0x4C4E4956, "tail magic"),
  };
}

// The same file as a builder description.
inline v2_build::File description() {
  v2_build::File f;
  for (int i = 0; i < 16; ++i) f.uuid[i] = uint8_t("0123456789abcdef"[i]);
  f.created_at_unix_us = 1700000000000001;
  f.writer_tag = "w1";
  v2_build::RowGroup rg;
  rg.row_count = 3;
  rg.writer_tag = "rg";
  v2_build::Column n = v2_build::int64_column("n", 101, {7, -5, int64_t{1} << 40});
  v2_build::Statistics s;
  s.flags = 0x4;
  s.reserved = 0x5A5A5A5A;
  n.statistics = v2_build::statistics_blob(s, 8);
  rg.columns.push_back(n);
  rg.columns.push_back(v2_build::string_column("s", 102, {"", "ab", kLong}));
  f.row_groups.push_back(rg);
  return f;
}

}  // namespace tiny_file
