// The column shapes whose reads check codes against their dictionary or keep
// only part of what a chunk stores: dictionary-coded int64 columns whose rows
// read every value, half of them or an eighth, strings whose rows read half
// their dictionary, and lists whose element column holds more elements than
// their offsets reach. Each is 8 row groups of 2^20 rows, always the same
// rows; bench_read_shapes reads them alone and together. The list shapes,
// with lists of such lists, are also what bench_write writes as lists. Last,
// the one-column tables of many strings whose rows read part of them, which
// bench_read_shapes and bench_read_patterns read repeatedly.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_table.h"

namespace bench {

enum class Shape {
  kDictAll,      // int64, 65,536 values, codes over all of them
  kDictHalf,     // int64, 2^20 values, codes below 2^19: half the values read
  kDictEighth,   // int64, 2^20 values, codes below 2^17: an eighth read
  kStringsHalf,  // 262,144 strings of 21 to 29 bytes, codes below 131,072
  kListsSlack,   // lists of 0 to 4 int64; a third more elements than reached
  kListsOfLists,  // lists of 0 to 4 lists_slack lists
};

inline const char* shape_name(Shape s) {
  switch (s) {
    case Shape::kDictAll: return "dict_i64_all";
    case Shape::kDictHalf: return "dict_i64_half";
    case Shape::kDictEighth: return "dict_i64_eighth";
    case Shape::kStringsHalf: return "dict_str_half";
    case Shape::kListsSlack: return "lists_slack";
    default: return "lists_of_lists";
  }
}

// What bench_read_shapes reads.
inline constexpr Shape kShapes[] = {Shape::kDictAll, Shape::kDictHalf, Shape::kDictEighth,
                                    Shape::kStringsHalf, Shape::kListsSlack};

// The list columns, flat and nested, that bench_write writes.
inline constexpr Shape kListShapes[] = {Shape::kListsSlack, Shape::kListsOfLists};

// Offsets of `n` lists of 0 to 4 elements each.
inline std::vector<int32_t> list_offsets(std::mt19937_64& rng, uint32_t n) {
  std::vector<int32_t> offsets(n + 1);
  for (uint32_t i = 0; i < n; ++i) offsets[i + 1] = offsets[i] + static_cast<int32_t>(rng() % 5);
  return offsets;
}

// `n` lists of 0 to 4 int64 over a third more elements than they reach.
inline CxxColumn slack_lists(std::mt19937_64& rng, uint32_t n) {
  const std::vector<int32_t> offsets = list_offsets(rng, n);
  const uint32_t reached = static_cast<uint32_t>(offsets[n]);
  std::vector<int64_t> elements(reached + reached / 3);
  for (int64_t& v : elements) v = static_cast<int64_t>(rng() % 1000000);
  return builders::array(offsets, builders::dense<int64_t>(INT64, elements));
}

// Row group `g` of the shape's column.
inline CxxColumn shape_column(Shape s, uint32_t g) {
  std::mt19937_64 rng(1000 * static_cast<uint64_t>(s) + g);
  const uint32_t n = kRowsPerGroup;
  switch (s) {
    case Shape::kDictAll:
    case Shape::kDictHalf:
    case Shape::kDictEighth: {
      const uint32_t values = s == Shape::kDictAll ? 1u << 16 : 1u << 20;
      const uint32_t reached = s == Shape::kDictAll    ? values
                               : s == Shape::kDictHalf ? values / 2
                                                       : values / 8;
      std::vector<int64_t> dict(values);
      // Values of 20 bits: the codecs have something to take out.
      for (int64_t& v : dict) v = static_cast<int64_t>(rng() % 1000000);
      std::vector<uint32_t> codes(n);
      for (uint32_t& c : codes) c = static_cast<uint32_t>(rng() % reached);
      return builders::dictionary<int64_t>(INT64, dict, codes);
    }
    case Shape::kStringsHalf: {
      const uint32_t values = 1u << 18;
      std::vector<std::string> dict(values);
      for (std::string& v : dict) {
        v.resize(21 + rng() % 9);
        for (char& ch : v) ch = static_cast<char>('a' + rng() % 26);
      }
      std::vector<uint32_t> codes(n);
      for (uint32_t& c : codes) c = static_cast<uint32_t>(rng() % (values / 2));
      return builders::strings_dictionary(VARCHAR, dict, codes);
    }
    case Shape::kListsSlack:
      return slack_lists(rng, n);
    default: {
      const std::vector<int32_t> offsets = list_offsets(rng, n);
      return builders::array(offsets, slack_lists(rng, static_cast<uint32_t>(offsets[n])));
    }
  }
}

// The shapes given, each a column named after it, as a table; its buffers
// are what the writer is given (the list's elements past its offsets
// included).
inline Table make_shape_table(const std::vector<Shape>& shapes) {
  Table t;
  for (Shape s : shapes) t.names.push_back(shape_name(s));
  for (uint32_t g = 0; g < kRowGroups; ++g) {
    std::vector<std::pair<std::string, CxxColumn>> cols;
    for (Shape s : shapes) cols.emplace_back(shape_name(s), shape_column(s, g));
    for (size_t i = 0; i < cols.size(); ++i) note_buffers(t, cols[i].second, i);
    t.row_groups.push_back(builders::morsel(std::move(cols)));
  }
  return t;
}

// One row group of one column, `column`, of three rows.
inline Table one_column(CxxColumn column) {
  Table t;
  t.names.push_back("c");
  note_buffers(t, column, 0);
  std::vector<std::pair<std::string, CxxColumn>> cols;
  cols.emplace_back("c", std::move(column));
  t.row_groups.push_back(builders::morsel(std::move(cols)));
  return t;
}

// `count` strings of 0 to 31 bytes from a vocabulary of 1,024 words, whose
// rows read the first `read` of them.
inline Table many_strings(uint32_t count, uint32_t read) {
  std::mt19937_64 rng(11);
  std::vector<std::string> words(1024);
  for (std::string& w : words) {
    w.resize(32);
    for (char& ch : w) ch = static_cast<char>('a' + rng() % 26);
  }
  std::vector<std::string> dict(count);
  for (std::string& v : dict) v = words[rng() % words.size()].substr(0, rng() % 32);
  return one_column(builders::strings_dictionary(VARCHAR, dict, {0, read - 1, 0}));
}

}  // namespace bench
