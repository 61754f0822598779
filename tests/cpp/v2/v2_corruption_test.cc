// One corruption per check of the version-2 file footer, row-group footer and
// column parsers: a named field of a builder file is patched and every
// checksum recomputed, so each variant reaches its own check rather than a
// checksum, and comes back with that check's code and exact message.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "tolvek/core/vector_alloc.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/migrate/migrate.h"
#include "vinlo/src/read/read_ops.h"

namespace {

using namespace vinlo;
using v2_build::Built;
using v2_build::Bytes;
namespace off = v2_build::off;

// Builds the expected messages the way the reader prints them. The format attribute has the
// compiler check each call's arguments against its printf string, which matters because offsets
// here are size_t (%zu) or widened to unsigned long long (%llu).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // vsnprintf cuts output longer than 1023 characters and always terminates the buffer; every
  // expected message here is far shorter.
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// Two row groups of 3 and 2 rows: "n" (INT64) with a 56-byte blob and "s"
// (VARCHAR) with a two-hash sketch blob, in both the row-group footers and
// the file statistics area. Nothing follows the last blob of any footer.
v2_build::File base_file() {
  // Every field is fixed, so two builds of this file lay out alike. The six bytes of "writer" are
  // the tag length that the row-group-count messages subtract.
  v2_build::File f;
  f.writer_tag = "writer";
  f.created_at_unix_us = 77;
  for (int i = 0; i < 16; ++i) f.uuid[i] = uint8_t(i + 1);
  // Row groups of 3 and 2 rows give the file 5 rows, the count that the "file row count" and
  // "first_row off by one" variants contradict.
  const std::vector<std::vector<int64_t>> n = {{1, 2, 3}, {4, 5}};
  const std::vector<std::vector<std::string>> s = {{"a", "a long string value", "c"}, {"d", ""}};
  v2_build::Statistics st;
  // The sketch-flag variants write 0x107 in the file footer and 0x100 in a row-group footer; the
  // expected messages read that bit as a KMV sketch flag.
  st.flags = 0x7;
  st.min = 1;
  st.max = 5;
  for (int r = 0; r < 2; ++r) {
    v2_build::RowGroup rg;
    rg.row_count = n[r].size();
    rg.writer_tag = "rgtag";
    v2_build::Column cn = v2_build::int64_column("n", 501, n[r]);
    v2_build::Column cs = v2_build::string_column("s", 502, s[r]);
    // The sketch blob holds two hashes in 80 bytes, and the expected messages need 88 bytes for
    // three hashes, which is 8 bytes a hash over 64. At 0xFFFFFFFF hashes that gives 64 + 8 ×
    // 4294967295 = 34359738424, the figure in the wrapping variant.
    cn.statistics = v2_build::statistics_blob(st, 56);
    cs.statistics = v2_build::sketch_blob(st, 32, {11, 12});
    rg.columns = {cn, cs};
    // The file statistics area repeats the row-group blobs, so the stats<r>.<c> places in the file
    // footer have the same shapes as the blobs in the row-group footers.
    rg.file_statistics = {v2_build::statistics_blob(st, 56), v2_build::sketch_blob(st, 32, {11, 12})};
    f.row_groups.push_back(rg);
  }
  return f;
}

// The first failure of: the metadata, each row group's metadata, and each
// row group read through an opened reader. The two row-group paths must fail
// alike.
Status read_everything(const Bytes& f) {
  // The metadata is read first; if it or opening the reader fails, no row group is tried and that
  // status is returned.
  FileMetadata meta;
  Status st = read_metadata(f.data(), f.size(), &meta);
  if (!st.ok()) return st;
  FileReader reader;
  st = open_reader(f.data(), f.size(), &reader);
  if (!st.ok()) return st;
  for (uint32_t r = 0; r < meta.row_groups.size(); ++r) {
    RowGroupMetadata rg;
    // Both row-group paths run for every row group, even when one fails. A check that only one of
    // them makes shows up as a mismatch below.
    Status a = read_row_group_metadata(f.data(), f.size(), r, &rg);
    CxxMorsel m;
    Status b = read_morsel(reader, r, ReadOptions{}, &m);
    EXPECT_EQ(a.message, b.message);
    // Only the metadata path's status is returned; the morsel path is held to it through the
    // message comparison alone.
    if (!a.ok()) return a;
  }
  return Status::Ok();
}

// The message is a function of the build, because many messages contain offsets known only after
// layout. reseal is on by default so that recomputed checksums let a patch reach its field's
// check; variants that set checksums themselves, or that test a checksum, turn it off.
struct Variant {
  const char* name;
  std::function<void(Bytes&, const Built&)> patch;
  Code code;
  std::function<std::string(const Built&)> message;
  bool reseal = true;
};

void run(const Built& b, const std::vector<Variant>& variants) {
  // The unpatched file must read cleanly, so each failure below belongs to its patch alone.
  ASSERT_TRUE(read_everything(b.bytes).ok());
  for (const Variant& v : variants) {
    // Each variant patches a fresh copy, so patches never add up across variants.
    Bytes f = b.bytes;
    v.patch(f, b);
    if (v.reseal) v2_build::reseal(f, b);
    Status st = read_everything(f);
    EXPECT_EQ(st.code, v.code) << v.name << ": " << st.message;
    EXPECT_EQ(st.message, v.message(b)) << v.name;
  }
}

// Field helpers: offsets by name plus the table offset.
size_t F(const Built& b) { return b.file_footer; }
// End of the file footer: its start plus its declared byte count, both taken from the build.
size_t E(const Built& b) { return b.file_footer + b.file_footer_bytes; }
// Reads a value from the unpatched bytes at a named place plus a field offset; expected messages
// use these values.
uint64_t u64(const Built& b, const std::string& at, size_t field) {
  return v2_build::get_u64(b.bytes, b.where(at) + field);
}
size_t footer_end(const Built& b, int r) { return b.footers[r].offset + b.footers[r].length; }
// uint64_t may be unsigned long, which %llu would not match under the format check, so values are
// widened first.
unsigned long long ull(uint64_t v) { return v; }

// Rewrites only the tail's file-footer checksum, over the footer's range as built. Row-group
// footer checksums stay as the build left them, which the checksum variants depend on.
void seal_file_footer_only(Bytes& f, const Built& b) {
  v2_build::put_u64(f, f.size() - off::tail_bytes + off::tail_footer_checksum,
                    v2_build::xxh3(f.data() + b.file_footer, b.file_footer_bytes));
}

TEST(V2Corruption, FileFooterChecks) {
  const Built b = v2_build::build(base_file());
  using P = std::function<void(Bytes&, const Built&)>;
  // Makes a patch that writes a 32-bit value at a named place plus a field offset. The place,
  // field and value are captured by copy, so the lambda outlives its arguments.
  const auto u32_at = [](const char* at, size_t field, uint32_t v) -> P {
    return [=](Bytes& f, const Built& b) { v2_build::put_u32(f, b.where(at) + field, v); };
  };
  const auto u64_at = [](const char* at, size_t field, uint64_t v) -> P {
    return [=](Bytes& f, const Built& b) { v2_build::put_u64(f, b.where(at) + field, v); };
  };
  const auto text = [](std::string s) { return [s](const Built&) { return s; }; };
  // Counts bytes after the 56-byte header and the writer tag. This is the remainder the
  // row-group-count messages report.
  const size_t tag = 6;  // "writer"
  std::vector<Variant> variants = {
      {"footer shorter than its header",
       [](Bytes& f, const Built&) {
         // Declares a 40-byte footer and stores the checksum of the 40 bytes just before the tail.
         // The checksum passes and the size check fires; the variant seals itself, so reseal is
         // off.
         const size_t tail = f.size() - off::tail_bytes;
         v2_build::put_u32(f, tail + off::tail_footer_bytes, 40);
         v2_build::put_u64(f, tail + off::tail_footer_checksum, v2_build::xxh3(f.data() + tail - 40, 40));
       },
       Code::Truncated, text("file footer is too small to hold its header"), false},
      {"head magic in the footer", u32_at("footer", off::ff_magic, 0x4C4E4956), Code::Malformed,
       text("file footer magic is 0x4C4E4956, not 0x494C4E56. This is almost certainly a .vinlo "
            "file written before row groups were packed into files, when one file WAS one row "
            "group; v1 was draft and its layout changed. Regenerate the file with the current "
            "writer.")},
      {"layout version 3",
       [](Bytes& f, const Built& b) { v2_build::put_u16(f, b.where("footer") + off::ff_layout_version, 3); },
       Code::UnsupportedVersion, text("file footer declares layout version 3; the v2 reader implements 2")},
      {"header reserved",
       [](Bytes& f, const Built& b) { v2_build::put_u16(f, b.where("footer") + off::ff_reserved, 9); },
       Code::Malformed, text("file footer header reserved bytes are 9, not 0")},
      {"writer tag too long", u32_at("footer", off::ff_writer_tag_bytes, 5000), Code::Truncated,
       [](const Built& b) {
         // The remainder is the footer's bytes less its 56-byte header.
         return format("file writer tag claims 5000 bytes but only %zu remain in the file footer",
                       b.file_footer_bytes - 56);
       }},
      {"no row groups", u32_at("footer", off::ff_row_group_count, 0), Code::Malformed,
       text("file declares 0 row groups; a .vinlo file with no row groups describes no data")},
      {"row groups beyond the footer", u32_at("footer", off::ff_row_group_count, 1000000),
       Code::Malformed,
       [=](const Built& b) {
         // One million entries cannot fit in the bytes left after the header and tag.
         return format("file claims 1000000 row groups, which cannot fit in its remaining %zu footer bytes",
                       b.file_footer_bytes - 56 - tag);
       }},
      {"row-group table whose 32-bit size wraps", u32_at("footer", off::ff_row_group_count, 76695845),
       Code::Malformed,
       [=](const Built& b) {
         // This count is picked so that its table size wraps in 32 bits. The variant expects the
         // same refusal as the plain overflow, so a wrapped size cannot slip past the check.
         return format("file claims 76695845 row groups, which cannot fit in its remaining %zu footer "
                       "bytes",
                       b.file_footer_bytes - 56 - tag);
       }},
      {"entry reserved", u32_at("entry1", off::rg_reserved, 3), Code::Malformed,
       text("row group 1: reserved bytes are 3, not 0")},
      {"first_row off by one", u64_at("entry1", off::rg_first_row, 4), Code::Malformed,
       text("row group 1 declares first_row 4 but the row groups before it hold 3 rows")},
      {"row count of 2^32", u64_at("entry0", off::rg_row_count, uint64_t{1} << 32), Code::Malformed,
       text("row group 0 declares 4294967296 rows, beyond a vector's 32-bit length")},
      {"region inside the head", u64_at("entry0", off::rg_data_offset, 15), Code::Malformed,
       text("row group 0: data region starts at 15, inside the 16-byte head")},
      {"region past the footer",
       [](Bytes& f, const Built& b) {
         // The region is made to end one byte past the file footer's start: offset + (F − offset +
         // 1) = F + 1, the end the message prints.
         v2_build::put_u64(f, b.where("entry1") + off::rg_data_bytes,
                           F(b) - u64(b, "entry1", off::rg_data_offset) + 1);
       },
       Code::Malformed,
       [](const Built& b) {
         return format("row group 1: data region spans [%llu, %llu) which runs past the file footer at %llu",
                       ull(u64(b, "entry1", off::rg_data_offset)), ull(F(b) + 1), ull(F(b)));
       }},
      {"region end wraps", u64_at("entry1", off::rg_data_bytes, UINT64_MAX), Code::Malformed,
       [](const Built& b) {
         // The message reports the end as UINT64_MAX, not as the offset minus one, so the end is
         // not formed by wrapping addition.
         return format("row group 1: data region spans [%llu, 18446744073709551615) which runs past "
                       "the file footer at %llu",
                       ull(u64(b, "entry1", off::rg_data_offset)), ull(F(b)));
       }},
      {"zero-byte row-group footer", u32_at("entry0", off::rg_footer_bytes, 0), Code::Malformed,
       text("row group 0 declares a zero-byte footer, which cannot hold even its header")},
      {"footer overlaps its region",
       [](Bytes& f, const Built& b) {
         // Moving the footer back one byte puts it inside the data region, which ends where the
         // footer began in the build.
         v2_build::put_u64(f, b.where("entry0") + off::rg_footer_offset,
                           u64(b, "entry0", off::rg_footer_offset) - 1);
       },
       Code::Malformed,
       [](const Built& b) {
         // at comes from the unpatched bytes, so at − 1 is the patched offset and at is the
         // region's end.
         const uint64_t at = u64(b, "entry0", off::rg_footer_offset);
         return format("row group 0: its footer at %llu overlaps its own data region, which ends at %llu",
                       ull(at - 1), ull(at));
       }},
      {"row-group footer past the file footer",
       [](Bytes& f, const Built& b) {
         // The footer length is made to end at F + 1, one byte into the file footer.
         v2_build::put_u32(f, b.where("entry1") + off::rg_footer_bytes,
                           uint32_t(F(b) - u64(b, "entry1", off::rg_footer_offset) + 1));
       },
       Code::Malformed,
       [](const Built& b) {
         return format("row group 1: its footer spans [%llu, %llu) which runs past the file footer at %llu",
                       ull(u64(b, "entry1", off::rg_footer_offset)), ull(F(b) + 1), ull(F(b)));
       }},
      {"row-group footer end wraps", u64_at("entry1", off::rg_footer_offset, UINT64_MAX - 3),
       Code::Malformed,
       [](const Built& b) {
         // The start is UINT64_MAX − 3 and the reported end is UINT64_MAX, since adding the footer
         // length would pass 64 bits.
         return format("row group 1: its footer spans [18446744073709551612, 18446744073709551615) "
                       "which runs past the file footer at %llu",
                       ull(F(b)));
       }},
      {"file row count", u64_at("footer", off::ff_row_count, 6), Code::Malformed,
       text("file declares 6 rows but its row groups hold 5")},
      {"columns beyond the footer", u32_at("footer", off::ff_column_count, 100000), Code::Malformed,
       [](const Built& b) {
         // For columns, the remainder is counted from the schema's start to the footer's end.
         return format("file claims 100000 columns, which cannot fit in its remaining %zu footer bytes",
                       E(b) - b.where("schema"));
       }},
      {"schema whose 32-bit size wraps", u32_at("footer", off::ff_column_count, 214748365),
       Code::Malformed,
       [](const Built& b) {
         return format("file claims 214748365 columns, which cannot fit in its remaining %zu footer bytes",
                       E(b) - b.where("schema"));
       }},
      {"schema entry with a child", u32_at("schema", off::sc_child_count, 1), Code::Malformed,
       text("schema entry 'n' has child_count 1 but type 4 is not ARRAY")},
      {"cluster spec reserved",
       [](Bytes& f, const Built& b) { v2_build::put_u16(f, b.where("cluster") + 2, 1); },
       Code::Malformed, text("cluster spec reserved bytes are 1, not 0")},
      {"statistics length past the footer", u32_at("stats1.0", 0, 100000), Code::Truncated,
       [](const Built& b) {
         // Blobs in the file footer carry a 4-byte length prefix, which is why the flag fields
         // below sit at 4 + field. The remainder excludes that prefix.
         return format("row group 1 column 0 declares 100000 statistics bytes but only %zu remain in "
                       "the file footer",
                       E(b) - b.where("stats1.0") - 4);
       }},
      {"footer ends inside the statistics",
       [](Bytes& f, const Built& b) {
         // The length makes this blob run exactly to the footer's end, leaving nothing for the
         // blob after it.
         v2_build::put_u32(f, b.where("stats1.0"), uint32_t(E(b) - b.where("stats1.0") - 4));
       },
       Code::Truncated, text("file footer ends inside row group 1's statistics")},
      {"sketch flag on a 56-byte blob", u32_at("stats0.0", 4 + off::st_flags, 0x107), Code::Truncated,
       text("row group 0 column 0 declares a KMV sketch but its 56 statistics bytes cannot hold "
            "the sketch header")},
      {"more hashes than the blob holds", u32_at("stats1.1", 4 + off::st_hash_count, 3),
       Code::Truncated,
       text("row group 1 column 1 declares a 3-hash KMV sketch needing 88 statistics bytes but "
            "only 80 were written")},
      {"hash count whose 32-bit size wraps", u32_at("stats1.1", 4 + off::st_hash_count, 0xFFFFFFFF),
       Code::Truncated,
       text("row group 1 column 1 declares a 4294967295-hash KMV sketch needing 34359738424 "
            "statistics bytes but only 80 were written")},
  };
  run(b, variants);
}

TEST(V2Corruption, RowGroupFooterAndColumnChecks) {
  const Built b = v2_build::build(base_file());
  using P = std::function<void(Bytes&, const Built&)>;
  const auto u32_at = [](std::string at, size_t field, uint32_t v) -> P {
    return [=](Bytes& f, const Built& b) { v2_build::put_u32(f, b.where(at) + field, v); };
  };
  const auto text = [](std::string s) { return [s](const Built&) { return s; }; };
  std::vector<Variant> variants = {
      {"footer checksum",
       [](Bytes& f, const Built& b) {
         // Flips one bit inside row group 0's footer. Only the file footer is resealed, so that
         // row group's stored checksum no longer matches.
         f[b.where("rg0.footer") + off::rf_opaque] ^= 1;
         seal_file_footer_only(f, b);
       },
       Code::ChecksumMismatch,
       [](const Built& b) {
         // The computed value is recomputed over a copy flipped in the same place.
         Bytes f = b.bytes;
         f[b.where("rg0.footer") + off::rf_opaque] ^= 1;
         return format("row group 0 footer checksum mismatch: recorded %llu, computed %llu — its "
                       "directory is corrupt and every offset in it is suspect",
                       ull(u64(b, "entry0", off::rg_footer_checksum)),
                       ull(v2_build::xxh3(f.data() + b.footers[0].offset, b.footers[0].length)));
       },
       false},
      {"short footer, wrong checksum",
       [](Bytes& f, const Built& b) {
         // Shrinking the declared length to 20 changes the hashed range, so the stored full-footer
         // checksum fails. The checksum is checked before the size, unlike the next variant.
         v2_build::put_u32(f, b.where("entry1") + off::rg_footer_bytes, 20);
         seal_file_footer_only(f, b);
       },
       Code::ChecksumMismatch,
       [](const Built& b) {
         return format("row group 1 footer checksum mismatch: recorded %llu, computed %llu — its "
                       "directory is corrupt and every offset in it is suspect",
                       ull(u64(b, "entry1", off::rg_footer_checksum)),
                       ull(v2_build::xxh3(b.bytes.data() + b.footers[1].offset, 20)));
       },
       false},
      {"short footer, good checksum",
       [](Bytes& f, const Built& b) {
         v2_build::put_u32(f, b.where("entry1") + off::rg_footer_bytes, 20);
         // With a checksum over the 20 bytes, the size check is reached and reports Truncated.
         v2_build::put_u64(f, b.where("entry1") + off::rg_footer_checksum,
                           v2_build::xxh3(f.data() + b.footers[1].offset, 20));
         seal_file_footer_only(f, b);
       },
       Code::Truncated, text("row group 1 footer is too small to hold its header"), false},
      {"writer tag too long", u32_at("rg0.footer", off::rf_writer_tag_bytes, 10000), Code::Truncated,
       [](const Built& b) {
         // The remainder is the footer's length less its 48-byte header.
         return format("row group 0: writer tag claims 10000 bytes but only %zu remain in the footer",
                       b.footers[0].length - 48);
       }},
      {"columns beyond the footer", u32_at("rg0.footer", off::rf_column_count, 1000), Code::Malformed,
       [](const Built& b) {
         return format("row group 0 claims 1000 columns, which cannot fit in its remaining %zu footer bytes",
                       footer_end(b, 0) - b.where("rg0.columns"));
       }},
      {"columns whose 32-bit size wraps", u32_at("rg0.footer", off::rf_column_count, 0x33333334),
       Code::Malformed,
       [](const Built& b) {
         return format("row group 0 claims 858993460 columns, which cannot fit in its remaining %zu "
                       "footer bytes",
                       footer_end(b, 0) - b.where("rg0.columns"));
       }},
      {"sections whose 32-bit size wraps", u32_at("rg1.footer", off::rf_section_count, 89478486),
       Code::Malformed,
       [](const Built& b) {
         return format("row group 1 claims 89478486 sections, which cannot fit in its remaining %zu "
                       "footer bytes",
                       footer_end(b, 1) - b.where("rg1.sections"));
       }},
      {"sections beyond the footer", u32_at("rg1.footer", off::rf_section_count, 1000),
       Code::Malformed,
       [](const Built& b) {
         return format("row group 1 claims 1000 sections, which cannot fit in its remaining %zu footer "
                       "bytes",
                       footer_end(b, 1) - b.where("rg1.sections"));
       }},
      {"footer row count differs",
       [](Bytes& f, const Built& b) { v2_build::put_u64(f, b.where("rg0.footer") + off::rf_row_count, 4); },
       Code::Malformed,
       text("row group 0's footer declares 4 rows but the file's row group directory says 3")},
      {"footer row count of 2^32 + 3, not narrowed to 3",
       [](Bytes& f, const Built& b) {
         // Narrowed to 32 bits, 2^32 + 3 would equal the directory's 3 and pass. The message must
         // show the full 64-bit count.
         v2_build::put_u64(f, b.where("rg0.footer") + off::rf_row_count, (uint64_t{1} << 32) + 3);
       },
       Code::Malformed,
       text("row group 0's footer declares 4294967299 rows but the file's row group directory says 3")},
      {"footer ends inside a column entry",
       [](Bytes& f, const Built& b) {
         // A name starts 80 bytes into its entry. Its length is set so that only 50 bytes follow
         // col0's name, fewer than the next entry's 80 bytes before its name.
         const size_t name = b.where("rg0.col0") + 80;
         v2_build::put_u32(f, b.where("rg0.col0") + off::col_name_bytes,
                           uint32_t(footer_end(b, 0) - name - 50));
       },
       Code::Truncated, text("footer ends inside a column directory entry")},
      {"name past the footer", u32_at("rg0.col1", off::col_name_bytes, 100000), Code::Truncated,
       [](const Built& b) {
         return format("column name claims 100000 bytes but only %zu remain in the footer",
                       footer_end(b, 0) - b.where("rg0.col1") - 80);
       }},
      {"ARRAY without its child", u32_at("rg1.col0", off::col_type, 80), Code::Malformed,
       text("column 'n' is ARRAY with child_count 0; exactly one child is required")},
      {"child of a non-ARRAY", u32_at("rg1.col1", off::col_child_count, 1), Code::Malformed,
       text("column 's' has child_count 1 but type 60 is not ARRAY")},
      {"statistics past the footer", u32_at("rg0.col0", off::col_statistics_bytes, 100000),
       Code::Truncated,
       [](const Built& b) {
         return format("column 'n' declares 100000 statistics bytes but only %zu remain in the footer",
                       footer_end(b, 0) - b.where("rg0.blobs"));
       }},
      {"row count checked only after the statistics parse",
       [](Bytes& f, const Built& b) {
         // Both the row count and the statistics length are wrong here; the statistics error is
         // the one expected, which pins the order of the two checks.
         v2_build::put_u64(f, b.where("rg0.footer") + off::rf_row_count, 4);
         v2_build::put_u32(f, b.where("rg0.col0") + off::col_statistics_bytes, 100000);
       },
       Code::Truncated,
       [](const Built& b) {
         return format("column 'n' declares 100000 statistics bytes but only %zu remain in the footer",
                       footer_end(b, 0) - b.where("rg0.blobs"));
       }},
      {"sketch flag on a 56-byte blob", u32_at("rg0.blob0", off::st_flags, 0x100), Code::Truncated,
       text("n declares a KMV sketch but its 56 statistics bytes cannot hold the sketch header")},
      {"more hashes than the blob holds", u32_at("rg1.blob1", off::st_hash_count, 3),
       Code::Truncated,
       text("s declares a 3-hash KMV sketch needing 88 statistics bytes but only 80 were written")},
  };
  run(b, variants);
}

// The selection flags of a version-2 chunk are held to its shape as a
// version-3 chunk's are, before any of its sections is read.
TEST(V2Corruption, SelectionFlagsAreCheckedAsInVersion3) {
  const Built b = v2_build::build(base_file());
  struct Case {
    uint8_t flags, selection_kind;
    uint32_t data_length;
    const char* message;
  };
  // Row group 0 has 3 rows, so a data_length of 2 breaks the permutation rule while the identity
  // case keeps 3.
  const Case cases[] = {
      {0x01, 2, 3, "column 'n': SEL_IDENTITY is set but selection_kind is 2"},
      {0x02, 2, 2, "column 'n': SEL_PERMUTATION is set but data_length (2) != length (3)"},
  };
  for (const Case& c : cases) {
    Bytes f = b.bytes;
    const size_t at = b.where("rg0.col0");
    v2_build::put_u8(f, at + off::col_vector_flags, c.flags);
    v2_build::put_u8(f, at + off::col_selection_kind, c.selection_kind);
    v2_build::put_u32(f, at + off::col_data_length, c.data_length);
    v2_build::reseal(f, b);
    CxxMorsel m;
    // Each case reads row group 0 straight from bytes, and the chunk is refused as Malformed
    // before any section is decoded.
    Status st = read_morsel(f.data(), f.size(), 0, ReadOptions{}, &m);
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message, c.message);
  }
}

// Six rows, and a constant column that claims 2^30 of them: built, it would
// take a selection of 4 GiB before its row count was compared. The claim is
// refused before anything is allocated, so a memory limit cannot hide it
// behind OutOfMemory.
v2_build::File claimed_rows_file() {
  v2_build::Column c;
  c.field_id = 2;
  c.name = "c";
  c.type = v2_build::kTypeInt64;
  c.selection_kind = 0;  // CONSTANT
  // At 2^30 rows, a selection of 4-byte entries would take 4 GiB, the size the comment above
  // gives.
  c.length = 1u << 30;
  c.data_length = 1;
  c.data.push_back(v2_build::plain_section(v2_build::kKindData, Bytes(8, 1)));
  v2_build::RowGroup rg;
  rg.row_count = 6;
  // Column "a" agrees with the 6 rows, so only "c" contradicts the directory.
  rg.columns = {v2_build::int64_column("a", 1, {1, 2, 3, 4, 5, 6}), c};
  v2_build::File f;
  f.row_groups.push_back(rg);
  return f;
}

TEST(V2Corruption, ColumnLengthIsCheckedBeforeAnythingIsAllocated) {
  const Bytes f = v2_build::build(claimed_rows_file()).bytes;
  // From here on every vector allocation fails. If the length check came after any allocation,
  // these calls would report OutOfMemory instead of Malformed.
  tolvek_testing_set_alloc_failure(0);  // every vector buffer fails from here
  CxxMorsel m;
  const Status read = read_morsel(f.data(), f.size(), 0, ReadOptions{}, &m);
  RowGroupMetadata rg;
  const Status metadata = read_row_group_metadata(f.data(), f.size(), 0, &rg);
  Bytes out;
  const Status migrated = migrate_file(f.data(), f.size(), WriteOptions{}, &out);
  // Injection is turned off before the checks, so it covers exactly the three calls.
  tolvek_testing_set_alloc_failure(-1);
  // The read, metadata and migrate entry points must refuse the claim with the same code and
  // message.
  for (const Status& st : {read, metadata, migrated}) {
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message,
              "column 'c' row group 0 declares 1073741824 rows but the file's row group directory "
              "says 6");
  }
}

// The same file seeds the version-2 fuzz target.
TEST(V2CorruptionFixtures, ClaimedRowsSeed) {
  // The seed is built from claimed_rows_file, the same builder as the file the test above reads.
  testing_support::keep_fixture("tests/fuzz/seeds/fuzz_v2/fault31-claimed-rows.vinlo",
                                v2_build::build(claimed_rows_file()).bytes);
}

// The last column of a footer with nothing after its name: a descriptor it
// declares cannot be there.
TEST(V2Corruption, LogicalTypeCutOffByTheFooterEnd) {
  v2_build::File file;
  v2_build::RowGroup rg;
  // The empty row group has a column with no sections, so nothing in the footer follows that
  // column's name.
  rg.row_count = 0;
  v2_build::Column c = v2_build::int64_column("x", 9, {});
  c.data.clear();
  rg.columns = {c};
  file.row_groups.push_back(rg);
  const Built b = v2_build::build(file);
  Bytes f = b.bytes;
  // Setting the logical-type flag makes the column declare a descriptor that has no bytes left to
  // hold it.
  v2_build::put_u8(f, b.where("rg0.col0") + off::col_has_logical, 1);
  v2_build::reseal(f, b);
  RowGroupMetadata out;
  Status st = read_row_group_metadata(f.data(), f.size(), 0, &out);
  EXPECT_EQ(st.code, Code::Truncated);
  EXPECT_EQ(st.message, "column 'x' declares a logical type descriptor but the footer ends before it");
}

// Sections are confined to their row group's data region, and the reserved
// version-1 codec values in the encoding byte are refused, through the same
// resolver as version 3.
TEST(V2Corruption, SectionsResolveInsideTheirRegion) {
  const Built b = v2_build::build(base_file());
  Bytes f = b.bytes;
  // Row group 1's first section pointed at row group 0's region.
  v2_build::put_u64(f, b.where("rg1.section0") + off::se_offset, 16);
  v2_build::reseal(f, b);
  CxxMorsel m;
  Status st = read_morsel(f.data(), f.size(), 1, ReadOptions{}, &m);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_NE(st.message.find("outside row group 1's region ["), std::string::npos) << st.message;

  // The expected message names 3 and 4 as version-1 codec-as-encoding values; each is tried on a
  // fresh copy.
  for (uint8_t encoding : {3, 4}) {
    f = b.bytes;
    v2_build::put_u8(f, b.where("rg0.section0") + off::se_encoding, encoding);
    v2_build::reseal(f, b);
    st = read_morsel(f.data(), f.size(), 0, ReadOptions{}, &m);
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message, "column 'n': section kind 1 uses v1 codec-as-encoding value " +
                              std::to_string(encoding) + " in a v2 file");
  }

  RowGroupMetadata out;
  // The file has row groups 0 and 1, so index 2 is past the end and is refused as Malformed rather
  // than read.
  st = read_row_group_metadata(b.bytes.data(), b.bytes.size(), 2, &out);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "row group 2 was requested but this file has 2");
}

}  // namespace
