// Sources, donors and the read-back check the patch tests share: every Ok
// patch must pass the independent checker, open with every directory
// verified, and read back with kept columns equal to the source's and donor
// columns constant.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/checker/file_checker.h"
#include "read/read_test_support.h"
#include "testing/column_builders.h"
#include "vinlo/src/format.h"
#include "vinlo/src/patch/patch_columns.h"

namespace patch_test {

using read_test::Bytes;

// A file of the given row groups, written with `options`.
inline Bytes write_file(const std::vector<CxxMorsel>& row_groups, vinlo::WriteOptions options = {}) {
  Bytes out;
  vinlo::FileWriter writer;
  vinlo::Status st = writer.begin(options, &out);
  for (const CxxMorsel& m : row_groups) {
    if (st.ok()) st = writer.add_row_group(m);
  }
  if (st.ok()) st = writer.finish();
  EXPECT_TRUE(st.ok()) << st.message;
  return out;
}

// A donor: one column of one row.
inline Bytes donor(const std::string& name, CxxColumn value) {
  std::vector<std::pair<std::string, CxxColumn>> cols;
  cols.emplace_back(name, std::move(value));
  return write_file({builders::morsel(std::move(cols))});
}
inline Bytes int_donor(const std::string& name, int64_t value) {
  return donor(name, builders::dense<int64_t>(INT64, {value}));
}
inline Bytes null_donor(const std::string& name) {
  return donor(name, builders::dense<int64_t>(INT64, {0}, {false}));
}

// Top-level column names of a file.
inline std::vector<std::string> names_of(const Bytes& file) {
  vinlo::FileMetadata m;
  vinlo::Status st = vinlo::read_metadata(file.data(), file.size(), &m);
  EXPECT_TRUE(st.ok()) << st.message;
  std::vector<std::string> names;
  for (const auto& c : m.columns) names.push_back(c.name);
  return names;
}

// The rows of one column as text, without its name.
inline std::string rows_of(const CxxColumn& c) {
  return read_test::dump_rows(c.view, c.owner.get(), 0, c.view.length);
}

// What a patch was asked to do, for checking its result: result column name
// -> source column name it must equal, or donor value it must repeat.
struct Expected {
  std::vector<std::string> names;                    // the result's columns in order
  std::map<std::string, std::string> from_source;    // result name -> stored name
  std::map<std::string, std::string> donor_value;    // result name -> one row's text
};

// The donor's single value as text.
inline std::string donor_value(const Bytes& donor_file) {
  CxxMorsel m;
  vinlo::Status st = vinlo::read_morsel(donor_file.data(), donor_file.size(), 0, {}, &m);
  EXPECT_TRUE(st.ok()) << st.message;
  return rows_of(m.columns.at(0));
}

inline void expect_reads_back(const Bytes& source, const Bytes& patched, const Expected& e) {
  ASSERT_EQ(vinlo_check::check_file(patched, vinlo_check::Placement::patched), "");
  vinlo::FileReader reader;  // opening verifies every directory block
  vinlo::Status st = vinlo::open_reader(patched.data(), patched.size(), &reader);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(names_of(patched), e.names);
  vinlo::FileReader original;
  ASSERT_TRUE(vinlo::open_reader(source.data(), source.size(), &original).ok());
  ASSERT_EQ(reader.metadata.row_groups.size(), original.metadata.row_groups.size());
  EXPECT_EQ(reader.metadata.row_count, original.metadata.row_count);
  for (uint32_t g = 0; g < reader.metadata.row_groups.size(); ++g) {
    CxxMorsel m;
    st = vinlo::read_morsel(reader, g, {}, &m);
    ASSERT_TRUE(st.ok()) << "row group " << g << ": " << st.message;
    ASSERT_EQ(m.columns.size(), e.names.size());
    const uint64_t rows = reader.metadata.row_groups[g].row_count;
    for (size_t i = 0; i < m.columns.size(); ++i) {
      const std::string& name = e.names[i];
      ASSERT_EQ(m.columns[i].view.length, rows) << name;
      if (auto it = e.from_source.find(name); it != e.from_source.end()) {
        CxxMorsel s;
        ASSERT_TRUE(vinlo::read_morsel(original, g, vinlo::ReadOptions{{it->second}, {}}, &s).ok());
        EXPECT_EQ(rows_of(m.columns[i]), rows_of(s.columns[0])) << name << " row group " << g;
      } else {
        const std::string& value = e.donor_value.at(name);
        std::string expected;
        for (uint64_t r = 0; r < rows; ++r) expected += (r ? "," : "") + value;
        EXPECT_EQ(rows_of(m.columns[i]), expected) << name << " row group " << g;
      }
    }
  }
}

}  // namespace patch_test
