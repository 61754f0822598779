// The change rules of a patch (drops, renames, donors, the result's names)
// with their messages, and the refusal of inputs that are not patchable files
// or not usable donors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "patch_test_support.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/common/checksum.h"

namespace {

using namespace vinlo;
using patch_test::Bytes;

// Columns a, b, c and two columns both named x, over two row groups.
Bytes source_file() {
  // Two row groups of three rows each. Column a starts with 1 + g, so the groups differ. Column b
  // has a null in its middle row and one string past twelve bytes. Column c has row 1 null. The
  // two columns named x (INT32 and BOOLEAN) give the drop and rename rules a shared name to act
  // on.
  std::vector<CxxMorsel> groups;
  for (uint32_t g = 0; g < 2; ++g) {
    std::vector<std::pair<std::string, CxxColumn>> cols;
    cols.emplace_back("a", builders::dense<int64_t>(INT64, {1 + g, 2, 3}));
    cols.emplace_back("b", builders::strings(VARCHAR, {"one", std::nullopt, "a longer string value"}));
    cols.emplace_back("c", builders::dense<double>(FLOAT64, {0.5, -1, 2}, {true, false, true}));
    cols.emplace_back("x", builders::dense<int32_t>(INT32, {7, 8, 9}));
    cols.emplace_back("x", builders::bools({true, false, true}));
    groups.push_back(builders::morsel(std::move(cols)));
  }
  return patch_test::write_file(groups);
}

using Renames = std::vector<std::pair<std::string, std::string>>;

// One row of the rule table. Every case is run against the same source file, and donors are built
// fresh for each case.
struct Case {
  const char* what;
  std::vector<std::string> drops;
  Renames renames;
  std::vector<std::string> donors;  // names of int64 donors of value 42
  // Ok: the result's columns as "name<-stored" or "name=donor"; else the message.
  std::vector<std::string> result;
  // An empty string marks a case expected to succeed; any other text is the exact Malformed
  // message expected.
  const char* message;
};

// Each case either fails with its message and leaves the output alone, or succeeds and is read
// back column by column against the source and the donors.
TEST(PatchRules, Table) {
  const Bytes source = source_file();
  const Case cases[] = {
      {"dropping a shared name removes both", {"x"}, {}, {}, {"a<-a", "b<-b", "c<-c"}, ""},
      {"naming a drop twice", {"x", "x", "a"}, {}, {}, {"b<-b", "c<-c"}, ""},
      {"an unknown drop fails beside valid ones", {"a", "zz"}, {}, {}, {},
       "patch_columns: no column named 'zz' to drop"},
      {"swap", {"x"}, {{"a", "b"}, {"b", "a"}}, {}, {"b<-a", "a<-b", "c<-c"}, ""},
      {"a chain with no stored middle name", {"x"}, {{"a", "q"}, {"q", "r"}}, {}, {},
       "patch_columns: no column named 'q' to rename"},
      {"a chain through a stored name renames by stored names", {"x"},
       {{"a", "b"}, {"b", "c"}, {"c", "d"}}, {}, {"b<-a", "c<-b", "d<-c"}, ""},
      {"renaming a dropped column", {"x", "a"}, {{"a", "z"}}, {}, {"b<-b", "c<-c"}, ""},
      {"the later pair wins", {"x"}, {{"a", "p"}, {"a", "q"}}, {}, {"q<-a", "b<-b", "c<-c"}, ""},
      {"renaming a shared name needs the drop of nothing", {}, {{"x", "y"}}, {}, {},
       "patch_columns: the result would have two columns named 'y'"},
      {"a rename onto a kept name", {"x"}, {{"a", "b"}}, {}, {},
       "patch_columns: the result would have two columns named 'b'"},
      {"a donor named like a kept column", {"x"}, {}, {"c"}, {},
       "patch_columns: the result would have two columns named 'c'"},
      {"two donors of one name", {"x"}, {}, {"d", "d"}, {},
       "patch_columns: the result would have two columns named 'd'"},
      {"a donor takes a dropped column's name", {"x", "a"}, {}, {"a"}, {"b<-b", "c<-c", "a=42"}, ""},
      {"dropping everything leaves no relation", {"a", "b", "c", "x"}, {}, {}, {},
       "patch_columns: dropping every column would leave no relation"},
      {"dropping everything but adding a donor", {"a", "b", "c", "x"}, {}, {"d"}, {"d=42"}, ""},
  };
  // The dump of one donor of 42 is taken once, from a donor named "v", and used as the expected
  // value for every donor in the table, whatever its name.
  const std::string forty_two = patch_test::donor_value(patch_test::int_donor("v", 42));
  for (const Case& c : cases) {
    std::vector<Bytes> donors;
    for (const std::string& name : c.donors) donors.push_back(patch_test::int_donor(name, 42));
    // Pre-filled with two bytes so a refused patch can be shown to leave the output exactly as it
    // was, neither cleared nor partly written.
    Bytes out = {9, 9};
    const Status st = patch_columns(source.data(), source.size(), c.drops, c.renames, donors, &out);
    // A message whose first character is the terminator is the empty string, so a success is
    // expected.
    if (*c.message != '\0') {
      EXPECT_EQ(st.code, Code::Malformed) << c.what;
      EXPECT_EQ(st.message, c.message) << c.what;
      EXPECT_EQ(out, (Bytes{9, 9})) << c.what << ": out untouched";
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.message;
    patch_test::Expected e;
    for (const std::string& r : c.result) {
      // "b<-a" yields result column b read from stored column a; arrow + 2 skips the two
      // characters of "<-".
      const size_t arrow = r.find("<-");
      if (arrow != std::string::npos) {
        e.names.push_back(r.substr(0, arrow));
        e.from_source[r.substr(0, arrow)] = r.substr(arrow + 2);
      } else {
        // "d=42" yields donor column d; the text after '=' is not parsed, since every donor holds
        // forty_two.
        const std::string name = r.substr(0, r.find('='));
        e.names.push_back(name);
        e.donor_value[name] = forty_two;
      }
    }
    // Labels any mismatch inside the read-back check with the case's description.
    SCOPED_TRACE(c.what);
    patch_test::expect_reads_back(source, out, e);
  }
}

// A null file pointer or a null output gives one shared message. A patch with no drops, renames or
// donors is refused even though the file is sound.
TEST(PatchRules, ArgumentErrors) {
  const Bytes source = source_file();
  Bytes out;
  // The size is real and only the pointer is null, so the null check is what fails.
  EXPECT_EQ(patch_columns(nullptr, source.size(), {"a"}, {}, {}, &out).message,
            "patch_columns: null file or output");
  EXPECT_EQ(patch_columns(source.data(), source.size(), {"a"}, {}, {}, nullptr).message,
            "patch_columns: null file or output");
  EXPECT_EQ(patch_columns(source.data(), source.size(), {}, {}, {}, &out).message,
            "patch_columns: no changes to make");
}

// Four donors, each refused for its shape: two rows in one group, two columns, two row groups of
// one row each, and a nested column.
TEST(PatchRules, DonorsMustBeOneFlatColumnOfOneRow) {
  const Bytes source = source_file();
  auto two_rows = patch_test::donor("d", builders::dense<int64_t>(INT64, {1, 2}));
  std::vector<std::pair<std::string, CxxColumn>> two;
  two.emplace_back("d", builders::dense<int64_t>(INT64, {1}));
  two.emplace_back("e", builders::dense<int64_t>(INT64, {1}));
  auto two_columns = patch_test::write_file({builders::morsel(std::move(two))});
  std::vector<CxxMorsel> groups;
  for (int g = 0; g < 2; ++g) {
    std::vector<std::pair<std::string, CxxColumn>> one;
    one.emplace_back("d", builders::dense<int64_t>(INT64, {1}));
    groups.push_back(builders::morsel(std::move(one)));
  }
  auto two_groups = patch_test::write_file(groups);
  // One row and one column (offsets {0, 2} over two INT32 elements), so only the nesting is at
  // fault, and it gets a message of its own.
  auto nested = patch_test::donor("n", builders::array({0, 2}, builders::dense<int32_t>(INT32, {1, 2})));

  const std::string shape = "patch_columns: a donor must hold exactly one column of one row";
  const std::pair<Bytes, std::string> cases[] = {
      {two_rows, shape},
      {two_columns, shape},
      {two_groups, shape},
      {nested, "patch_columns: donor column 'n' is nested; adding an ARRAY column is not supported"},
  };
  // Here out starts empty and must stay empty after the refusal.
  for (const auto& [donor, message] : cases) {
    Bytes out;
    const Status st = patch_columns(source.data(), source.size(), {}, {}, {donor}, &out);
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message, message);
    EXPECT_TRUE(out.empty());
  }
  // The donor is checked before the file: a bad donor is reported even
  // when the file is not a vinlo file at all.
  Bytes junk(200, 0x11);
  Bytes out;
  EXPECT_EQ(patch_columns(junk.data(), junk.size(), {}, {}, {two_rows}, &out).message, shape);
}

// The file's head and tail, edited through copies: their bytes need not be
// aligned for the records.
void edit_head(Bytes& f, const std::function<void(FileHead&)>& edit) {
  FileHead h;
  std::memcpy(&h, f.data(), sizeof h);
  edit(h);
  std::memcpy(f.data(), &h, sizeof h);
}
void edit_tail(Bytes& f, const std::function<void(FileTail&)>& edit) {
  FileTail t;
  std::memcpy(&t, f.data() + f.size() - sizeof t, sizeof t);
  edit(t);
  std::memcpy(f.data() + f.size() - sizeof t, &t, sizeof t);
}

// The head and tail of a file get every check a reader makes, with the
// reader's codes, so nothing a reader refuses is patched into an Ok result.
TEST(PatchInput, HeadAndTailChecks) {
  // Each case damages a copy of the good file, then patches it with a drop of "a". That change is
  // valid on the good file, so any failure comes from the damage.
  const Bytes good = source_file();
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    Code code;
    std::string message;
  };

  const Case cases[] = {
      {"too small", [](Bytes& f) { f.resize(103); }, Code::Truncated,
       "patch_columns: file is too small to be a vinlo file"},
      {"head magic", [](Bytes& f) { edit_head(f, [](FileHead& h) { h.magic ^= 1; }); }, Code::NotVinlo,
       "patch_columns: file is not a vinlo file"},
      {"tail magic", [](Bytes& f) { edit_tail(f, [](FileTail& t) { t.magic ^= 1; }); }, Code::NotVinlo,
       "patch_columns: file is not a vinlo file"},
      {"version 2", [](Bytes& f) {
         // Both ends are set to 2 so they still agree. That way the version check, not the
         // head/tail comparison, is what refuses the file.
         edit_head(f, [](FileHead& h) { h.version = 2; });
         edit_tail(f, [](FileTail& t) { t.version = 2; });
       },
       Code::UnsupportedVersion,
       "patch_columns: file is v2; this build patches only v3 — migrate the file forward first "
       "(vinlo::migrate_file)"},
      // The version that is wrong is the one printed, whichever end holds it.
      {"head version 7", [](Bytes& f) { edit_head(f, [](FileHead& h) { h.version = 7; }); }, Code::UnsupportedVersion,
       "patch_columns: file is v7; this build patches only v3 — migrate the file forward first "
       "(vinlo::migrate_file)"},
      {"head reserved", [](Bytes& f) { edit_head(f, [](FileHead& h) { h.reserved = 5; }); }, Code::Malformed,
       "patch_columns: file head reserved bytes are 5, not 0"},
      {"head and tail disagree", [](Bytes& f) { edit_head(f, [](FileHead& h) { h.endianness = 1; }); }, Code::Malformed,
       "patch_columns: file head and tail disagree (endianness 1/0, checksum 0/0)"},
      {"big-endian", [](Bytes& f) {
         // Changing only the head gives the "disagree" case above. Changing both ends makes
         // endianness itself the refused value.
         edit_head(f, [](FileHead& h) { h.endianness = 1; });
         edit_tail(f, [](FileTail& t) { t.endianness = 1; });
       },
       Code::WrongEndianness,
       "patch_columns: file declares endianness 1; this build reads only little-endian (0)"},
      {"checksum algorithm",
       [](Bytes& f) {
         // Both ends are changed for the same reason: a head-only edit would be reported as a
         // disagreement.
         edit_head(f, [](FileHead& h) { h.checksum_algorithm = 1; });
         edit_tail(f, [](FileTail& t) { t.checksum_algorithm = 1; });
       },
       Code::UnknownChecksum,
       "patch_columns: file uses checksum algorithm 1; this build implements only 0 (XXH3-64)"},
      {"tail reserved", [](Bytes& f) { edit_tail(f, [](FileTail& t) { t.reserved = 3; }); }, Code::Malformed,
       "patch_columns: file tail reserved bytes are 3, not 0"},
      {"footer past the head", [](Bytes& f) {
         // A footer as long as the whole file would have to begin before the file's first byte.
         const auto size = static_cast<uint32_t>(f.size());
         edit_tail(f, [&](FileTail& t) { t.footer_bytes = size; });
       },
       Code::Truncated, "patch_columns: file footer runs past its head"},
      {"footer checksum", [](Bytes& f) { f[f.size() - sizeof(FileTail) - 3] ^= 1; },
       Code::ChecksumMismatch, "patch_columns: file footer checksum mismatch"},
  };
  for (const Case& c : cases) {
    Bytes f = good;
    c.edit(f);
    Bytes out;
    const Status st = patch_columns(f.data(), f.size(), {"a"}, {}, {}, &out);
    EXPECT_EQ(st.code, c.code) << c.what << ": " << st.message;
    EXPECT_EQ(st.message, c.message) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
    // Readers refuse the same file.
    FileMetadata m;
    // Every file the patch refuses must also fail read_metadata, so the patch checks are never
    // looser than the reader's.
    EXPECT_FALSE(read_metadata(f.data(), f.size(), &m).ok()) << c.what;
  }
  // A real version-2 file, as the version-2 reader reads it.
  v2_build::File v2;
  // A file built by the version-2 builder rather than a version-3 file with its version fields
  // edited. It has one row group of three rows, and column "a" carries field id 11.
  v2_build::RowGroup group;
  group.row_count = 3;
  group.columns = {v2_build::int64_column("a", 11, {1, 2, 3})};
  v2.row_groups.push_back(group);
  const Bytes v2_bytes = v2_build::build(v2).bytes;
  Bytes refused;
  // Column "a" exists in this file too, so the version is the only reason for the refusal.
  const Status v2_status = patch_columns(v2_bytes.data(), v2_bytes.size(), {"a"}, {}, {}, &refused);
  EXPECT_EQ(v2_status.code, Code::UnsupportedVersion);
  EXPECT_EQ(v2_status.message,
            "patch_columns: file is v2; this build patches only v3 — migrate the file forward "
            "first (vinlo::migrate_file)");

  // A donor is named as such.
  Bytes d = patch_test::int_donor("d", 1);
  // The same reserved-byte check applied to a donor. The message names the donor instead of the
  // file.
  edit_tail(d, [](FileTail& t) { t.reserved = 1; });
  Bytes out;
  EXPECT_EQ(patch_columns(good.data(), good.size(), {}, {}, {d}, &out).message,
            "patch_columns: donor tail reserved bytes are 1, not 0");
}

// Messages that carry names are cut like every other read-side message.
TEST(PatchInput, LongNamesAreCutAtTheMessageBuffer) {
  const Bytes source = source_file();
  // A 5000-byte name is far longer than the message buffer, so the message is cut to
  // kReadMessageBytes - 1 characters.
  const std::string long_name(5000, 'n');
  Bytes out;
  Status st = patch_columns(source.data(), source.size(), {long_name}, {}, {}, &out);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message.size(), kReadMessageBytes - 1);
  // rfind with start position 0 only matches at the front, so this is a prefix check on the cut
  // message.
  EXPECT_EQ(st.message.rfind("patch_columns: no column named 'nnn", 0), 0u);
  // Dropping x first and then renaming both a and b to the long name leaves the duplicate-name
  // rule as the only failure, and its message is cut the same way.
  st = patch_columns(source.data(), source.size(), {"x"}, {{"a", long_name}, {"b", long_name}}, {},
                     &out);
  EXPECT_EQ(st.message.size(), kReadMessageBytes - 1);
  EXPECT_EQ(st.message.rfind("patch_columns: the result would have two columns named 'nnn", 0), 0u);
}

}  // namespace
