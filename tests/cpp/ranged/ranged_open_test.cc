// Opening from the tail and the footer (each check in order, with its
// message), the guard every later operation starts with (null outputs, a
// reader never opened, a version-2 reader, unknown columns), and directory
// attachment spread over several calls.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ranged/fake_remote.h"
#include "read/read_test_support.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/format.h"
#include "vinlo/src/read/v3_footer.h"

namespace {

using namespace vinlo;
using ranged_test::FakeRemote;
using read_test::Bytes;

// Builds the shared source with `block_row_groups` set to 2; the 3 handed to write_sample_file is
// the row-group count, as the PlanFetch cases rely on.
Bytes small_file() {
  WriteOptions o;
  o.block_row_groups = 2;
  Bytes file;
  EXPECT_TRUE(read_test::write_sample_file(o, 3, &file).ok());
  return file;
}

// What open_reader_ranged is handed; each case edits a copy.
struct Handed {
  // read_tail and write_tail use only the final sizeof(FileTail) bytes of this buffer, so the
  // bytes before them are simply carried along in what is handed over.
  Bytes tail;    // the last 64 bytes of the object
  Bytes footer;  // exactly the footer's bytes
  // The pointers and lengths are kept apart from the buffers so that a case can hand a null
  // pointer or a short length without touching the bytes; aim() fills them from the buffers.
  const void* tail_ptr = nullptr;
  size_t tail_len = 0;
  const void* footer_ptr = nullptr;
  size_t footer_len = 0;
  uint64_t footer_offset = 0;
  uint64_t object_size = 0;

  // memcpy copies the tail struct out of the byte buffer, so no misaligned FileTail is ever
  // dereferenced.
  FileTail read_tail() const {
    FileTail t;
    std::memcpy(&t, tail.data() + tail.size() - sizeof t, sizeof t);
    return t;
  }
  void write_tail(const FileTail& t) {
    std::memcpy(tail.data() + tail.size() - sizeof t, &t, sizeof t);
  }
  // Edits land in `tail` itself, which the aimed tail_ptr already points at; the vector is never
  // resized, so the pointer stays valid.
  void edit_tail(const std::function<void(FileTail&)>& edit) {
    FileTail t = read_tail();
    edit(t);
    write_tail(t);
  }
  Status open(FileReader* out) const {
    return open_reader_ranged(tail_ptr, tail_len, footer_ptr, footer_len, footer_offset,
                              object_size, out);
  }
};

// The footer ends where the tail begins: it is [size - kFileTailBytes - footer_bytes, size -
// kFileTailBytes). The pointers stay null until aim() is called.
Handed hand(const Bytes& file) {
  Handed h;
  h.tail.assign(file.end() - 64, file.end());
  FileTail t = h.read_tail();
  h.object_size = file.size();
  h.footer_offset = file.size() - kFileTailBytes - t.footer_bytes;
  h.footer.assign(file.begin() + static_cast<std::ptrdiff_t>(h.footer_offset),
                  file.end() - kFileTailBytes);
  return h;
}

// Points the handed pointers and lengths at the (possibly edited) buffers.
Handed& aim(Handed& h) {
  h.tail_ptr = h.tail.data();
  h.tail_len = h.tail.size();
  h.footer_ptr = h.footer.data();
  h.footer_len = h.footer.size();
  return h;
}

// Each case breaks one thing and expects the check that should catch it. Several cases also break
// a later check, so the expected message shows which check runs first.
TEST(OpenReaderRanged, EachCheckInOrder) {
  const Bytes file = small_file();
  Handed good = hand(file);
  aim(good);

  struct Case {
    const char* what;
    std::function<void(Handed&)> edit;  // applied after aiming
    Code code;
    std::string message;  // a prefix when it ends in "..."
  };
  // These feed the "handed ... but the tail locates it" messages, whose ranges are written as
  // [offset, +length).
  const std::string footer_at = std::to_string(good.footer_offset);
  const std::string footer_len = std::to_string(good.footer.size());
  const Case cases[] = {
      {"null tail", [](Handed& h) { h.tail_ptr = nullptr; }, Code::Truncated,
       "open_reader_ranged: need the last 24 bytes and the footer"},
      {"23 tail bytes", [](Handed& h) { h.tail_len = 23; h.tail_ptr = h.tail.data() + 41; },
       Code::Truncated, "open_reader_ranged: need the last 24 bytes and the footer"},
      {"null footer", [](Handed& h) { h.footer_ptr = nullptr; }, Code::Truncated,
       "open_reader_ranged: need the last 24 bytes and the footer"},
      {"object too small, before the tail is read",
       [](Handed& h) {
         // The tail magic is also zeroed, yet the size message is expected, so the object-size
         // check runs before the tail is read.
         h.object_size = 103;
         h.edit_tail([](FileTail& t) { t.magic = 0; });
       },
       Code::Truncated, "object is 103 bytes; the smallest well-formed .vinlo file is 104"},
      {"tail magic", [](Handed& h) { h.edit_tail([](FileTail& t) { t.magic = 1; }); },
       Code::NotVinlo, "not a .vinlo file (tail magic mismatch)"},
      {"newer version", [](Handed& h) { h.edit_tail([](FileTail& t) { t.version = 4; }); },
       Code::UnsupportedVersion, "file is v4 but this build writes v3 and reads v2..v3...."},
      {"endianness", [](Handed& h) { h.edit_tail([](FileTail& t) { t.endianness = 1; }); },
       Code::WrongEndianness, "file declares endianness 1; this build reads only little-endian..."},
      {"footer larger than the object",
       [](Handed& h) {
         // A footer_bytes equal to the whole object leaves no room for the tail, so the footer
         // cannot fit.
         h.edit_tail([&](FileTail& t) { t.footer_bytes = static_cast<uint32_t>(h.object_size); });
       },
       Code::Truncated, "footer claims ..."},
      {"footer one byte short, checked before the checksum",
       [](Handed& h) {
         // Both the length and the first byte are broken; the location message is expected, not a
         // checksum mismatch, so the length is compared first.
         h.footer_len -= 1;
         h.footer[0] ^= 0xFF;
       },
       Code::Malformed,
       "open_reader_ranged: handed a footer at [" + footer_at + ", +" +
           std::to_string(good.footer.size() - 1) + ") but the tail locates it at [" + footer_at +
           ", +" + footer_len + ")"},
      {"footer at the wrong offset", [](Handed& h) { h.footer_offset += 64; }, Code::Malformed,
       "open_reader_ranged: handed a footer at [" + std::to_string(good.footer_offset + 64) +
           ", +" + footer_len + ") but the tail locates it at [" + footer_at + ", +" + footer_len +
           ")"},
      {"version 2", [](Handed& h) { h.edit_tail([](FileTail& t) { t.version = 2; }); },
       Code::UnsupportedVersion,
       "file is v2; a ranged read needs v3, because a v2 file keeps its decode metadata in "
       "per-row-group footers. Read it whole, or migrate it to v3."},
      {"footer checksum", [](Handed& h) { h.footer[10] ^= 1; }, Code::ChecksumMismatch,
       "footer checksum mismatch: recorded ..."},
      {"footer that fails to parse",
       [](Handed& h) {
         // The tail's checksum is recomputed over the altered footer, so the checksum passes and
         // only parsing can fail.
         h.footer[0] ^= 1;  // the footer magic, resealed
         h.edit_tail([&](FileTail& t) {
           t.set_footer_checksum(checksum_xxh3_64(h.footer.data(), h.footer.size()));
         });
       },
       Code::Malformed, "footer magic is 0x494C4E57, not 0x494C4E56..."},
  };

  // A failed open leaves the reader it was handed as it was.
  FileReader before;
  // This reader is opened whole and then handed to every failing ranged open. After each failure,
  // its data pointer and v3_state must be unchanged. Its metadata also serves later as the
  // reference for the ranged open.
  ASSERT_TRUE(open_reader(file.data(), file.size(), &before).ok());
  const v3::ReaderState* state = before.v3_state.get();

  for (const Case& c : cases) {
    // Copying `good` copies its buffers, but the pointers still aim at good's buffers, so they are
    // re-aimed at the copy before the edit.
    Handed h = good;
    aim(h);
    c.edit(h);
    const Status st = h.open(&before);
    EXPECT_EQ(st.code, c.code) << c.what << ": " << st.message;
    const std::string& m = c.message;
    // A message ending in "..." is a prefix. rfind(prefix, 0) == 0 holds only when the status
    // message starts with it.
    if (m.size() > 3 && m.compare(m.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(st.message.rfind(m.substr(0, m.size() - 3), 0), 0u) << c.what << ": " << st.message;
    } else {
      EXPECT_EQ(st.message, m) << c.what;
    }
    EXPECT_EQ(before.data, file.data()) << c.what;
    EXPECT_EQ(before.v3_state.get(), state) << c.what;
  }

  EXPECT_EQ(good.open(nullptr).message, "open_reader_ranged: out is null");

  // Opened: no file bytes, every node unattached, the whole file's metadata.
  FileReader reader;
  // A ranged open keeps the object size but holds no bytes (data is null). It reports version 3
  // and the same metadata as the whole open, and leaves every node unattached.
  ASSERT_TRUE(good.open(&reader).ok());
  EXPECT_EQ(reader.data, nullptr);
  EXPECT_EQ(reader.size, file.size());
  EXPECT_EQ(reader.version, 3);
  EXPECT_EQ(read_test::dump_metadata(reader.metadata), read_test::dump_metadata(before.metadata));
  for (const v3::Node& n : reader.v3_state->nodes) EXPECT_FALSE(n.attached);

  // The whole-buffer read form refuses it.
  CxxMorsel m;
  EXPECT_EQ(read_morsel(reader, 0, ReadOptions{}, &m).message,
            "read_morsel: this reader was opened ranged and holds no file bytes — pass the "
            "fetched ranges");
}

// Every operation after opening refuses a missing output, a reader that was
// never opened and a version-2 file opened whole, each in its own name, and names an
// unknown column.
TEST(RangedGuard, RefusalsNameTheOperation) {
  // There are three readers. One was never opened, one holds a v2 file built in memory, and one
  // holds the sample v3 file opened whole.
  const Bytes file = small_file();
  FileReader never;
  v2_build::File f;
  v2_build::RowGroup group;
  group.row_count = 3;
  group.columns = {v2_build::int64_column("a", 11, {1, 2, 3})};
  f.row_groups.push_back(group);
  const v2_build::Built built = v2_build::build(f);
  FileReader v2;
  ASSERT_TRUE(open_reader(built.bytes.data(), built.bytes.size(), &v2).ok());
  ASSERT_EQ(v2.version, 2);
  FileReader v3;
  ASSERT_TRUE(open_reader(file.data(), file.size(), &v3).ok());

  const FetchPolicy policy{0.25, 0};
  // The plan is seeded with a marker range, so the checks after the loop can prove that no failing
  // call wrote to it.
  std::vector<ByteRange> plan = {{7, 7}};
  CxxMorsel m;
  using Op = std::function<Status(FileReader&, const std::vector<std::string>&, bool null_out)>;
  struct Named {
    const char* name;
    Op op;
    const char* null_message;
  };
  const Named ops[] = {
      {"plan_directory_fetch",
       [&](FileReader& r, const std::vector<std::string>& c, bool null_out) {
         return plan_directory_fetch(r, c, true, policy, null_out ? nullptr : &plan);
       },
       "plan_directory_fetch: out is null"},
      {"attach_directories",
       [&](FileReader& r, const std::vector<std::string>& c, bool null_out) {
         return attach_directories(null_out ? nullptr : &r, c, {});
       },
       "attach_directories: null reader"},
      {"plan_fetch",
       [&](FileReader& r, const std::vector<std::string>& c, bool null_out) {
         return plan_fetch(r, c, {0}, policy, null_out ? nullptr : &plan);
       },
       "plan_fetch: out is null"},
      {"read_morsel (ranged)",
       [&](FileReader& r, const std::vector<std::string>& c, bool null_out) {
         return read_morsel(r, 0, ReadOptions{c, {}}, {}, null_out ? nullptr : &m);
       },
       "read_morsel: out is null"},
  };
  // The v2 reader is tried with a null output first. Getting the null message rather than the
  // version message shows the null check comes first.
  for (const Named& op : ops) {
    Status st = op.op(v2, {}, true);
    EXPECT_EQ(st.code, Code::Malformed) << op.name;
    EXPECT_EQ(st.message, op.null_message);

    st = op.op(never, {}, false);
    EXPECT_EQ(st.code, Code::Malformed) << op.name;
    EXPECT_EQ(st.message, std::string(op.name) +
                              ": the FileReader was never opened (open_reader failed or was not "
                              "called)");

    st = op.op(v2, {}, false);
    EXPECT_EQ(st.code, Code::UnsupportedVersion) << op.name;
    EXPECT_EQ(st.message, std::string(op.name) +
                              " needs a v3 file; this one is v2, whose decode metadata lives in "
                              "per-row-group footers");

    // The known "i8" comes before the unknown "zz", so the error must name the first column
    // missing from the file, not just the first column listed.
    st = op.op(v3, {"i8", "zz"}, false);
    EXPECT_EQ(st.code, Code::Malformed) << op.name;
    EXPECT_EQ(st.message, "requested column 'zz' is not in this file") << op.name;
  }
  // Failed plans left their output as it was.
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].offset, 7u);

  // A reader opened over the whole buffer has every directory attached: its
  // directory plan is empty and its data plan reads.
  ASSERT_TRUE(plan_directory_fetch(v3, {}, true, policy, &plan).ok());
  EXPECT_TRUE(plan.empty());
  ASSERT_TRUE(attach_directories(&v3, {}, {}).ok());
  ASSERT_TRUE(plan_fetch(v3, {"s"}, {1}, policy, &plan).ok());
  FakeRemote remote(file);
  Status st = read_morsel(v3, 1, ReadOptions{{"s"}, {}}, remote.fetch(plan), &m);
  // Releasing frees the fetched copies before the morsel is dumped. If the morsel still pointed
  // into them, AddressSanitizer would report the read.
  remote.release();
  ASSERT_TRUE(st.ok()) << st.message;
  CxxMorsel whole;
  ASSERT_TRUE(read_morsel(v3, 1, ReadOptions{{"s"}, {}}, &whole).ok());
  EXPECT_EQ(read_test::dump_morsel(m), read_test::dump_morsel(whole));
}

FileReader open_ranged(const Bytes& file) {
  Handed h = hand(file);
  aim(h);
  FileReader reader;
  EXPECT_TRUE(h.open(&reader).ok());
  return reader;
}

// Only top-level nodes are searched. An absent name yields UINT32_MAX, which is not a valid index
// into nodes.
uint32_t node_of(const FileReader& r, const std::string& name) {
  for (uint32_t n : r.v3_state->top_level) {
    if (r.v3_state->nodes[n].name == name) return n;
  }
  return UINT32_MAX;
}

TEST(AttachDirectories, PartialAttachmentIsCompletedByASecondCall) {
  const Bytes file = small_file();
  FileReader reader = open_ranged(file);
  FakeRemote remote(file);
  const std::vector<std::string> columns = {"i32", "i16"};
  // With ratio 0 and no cap, only touching or overlapping ranges merge, so blocks separated by
  // other bytes stay apart.
  const FetchPolicy apart{0.0, 0};
  std::vector<ByteRange> plan;
  ASSERT_TRUE(plan_directory_fetch(reader, columns, false, apart, &plan).ok());
  ASSERT_EQ(plan.size(), 2u);  // separated by i16's data
  // These references are read again after each attach call to watch the attached flags change.
  const v3::Node& i16 = reader.v3_state->nodes[node_of(reader, "i16")];
  const v3::Node& i32 = reader.v3_state->nodes[node_of(reader, "i32")];
  // i32 is listed first, yet the first planned range is i16's directory block, because the plan is
  // ordered by offset.
  EXPECT_EQ(plan[0].offset, i16.summary.directory_offset);
  EXPECT_EQ(plan[0].length, i16.summary.directory_bytes);

  // A damaged copy of the first block is refused and attaches nothing.
  std::vector<FetchedRange> first = remote.fetch({plan[0]});
  // FetchedRange exposes its bytes as const, so const_cast is used to damage the fake remote's own
  // copy. The attached flag checked afterwards shows that a checksum failure attaches nothing.
  const_cast<uint8_t*>(first[0].data)[20] ^= 1;
  Status st = attach_directories(&reader, columns, first);
  EXPECT_EQ(st.code, Code::ChecksumMismatch) << st.message;
  EXPECT_FALSE(i16.attached);
  remote.release();

  // Only the first block: the first node attaches, the second is reported.
  st = attach_directories(&reader, columns, remote.fetch({plan[0]}));
  remote.release();
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "attach_directories: column 'i32''s directory block [" +
                            std::to_string(i32.summary.directory_offset) + ", +" +
                            std::to_string(i32.summary.directory_bytes) +
                            ") lies in no fetched range");
  EXPECT_TRUE(i16.attached);
  EXPECT_FALSE(i32.attached);

  // The plan now names the missing block only; fetching it completes the rest.
  std::vector<ByteRange> rest;
  // Planning again skips the attached i16 and leaves one range, starting where the earlier plan's
  // second range did.
  ASSERT_TRUE(plan_directory_fetch(reader, columns, false, apart, &rest).ok());
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].offset, plan[1].offset);
  st = attach_directories(&reader, columns, remote.fetch(rest));
  remote.release();
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_TRUE(i32.attached);
  // With both columns attached, the plan is empty even with the third argument true.
  ASSERT_TRUE(plan_directory_fetch(reader, columns, true, apart, &rest).ok());
  EXPECT_TRUE(rest.empty());
  // Nothing else was attached on the way.
  EXPECT_FALSE(reader.v3_state->nodes[node_of(reader, "i8")].attached);
}

// With the first block, a node's directory block and its first block's data
// come in one range, and reading row group 0 from those ranges needs nothing more.
TEST(AttachDirectories, FirstBlockComesWithTheDirectory) {
  const Bytes file = small_file();
  FileReader reader = open_ranged(file);
  FakeRemote remote(file);
  std::vector<ByteRange> plan;
  // With the third argument true, the same fetched ranges serve both attach_directories and
  // read_morsel for row group 0. The result is compared with a whole-buffer read of the same
  // column.
  ASSERT_TRUE(plan_directory_fetch(reader, {"nest"}, true, FetchPolicy{0.0, 0}, &plan).ok());
  std::vector<FetchedRange> fetched = remote.fetch(plan);
  ASSERT_TRUE(attach_directories(&reader, {"nest"}, fetched).ok());
  CxxMorsel m;
  Status st = read_morsel(reader, 0, ReadOptions{{"nest"}, {}}, fetched, &m);
  remote.release();
  ASSERT_TRUE(st.ok()) << st.message;
  CxxMorsel whole;
  ASSERT_TRUE(read_morsel(file.data(), file.size(), 0, ReadOptions{{"nest"}, {}}, &whole).ok());
  EXPECT_EQ(read_test::dump_morsel(m), read_test::dump_morsel(whole));
}

TEST(PlanFetch, RowGroupLists) {
  const Bytes file = small_file();  // 3 row groups
  FileReader reader = open_ranged(file);
  FakeRemote remote(file);
  std::vector<ByteRange> plan;
  // Only i8 is attached here. The unattached i16 is used at the end to test the attachment
  // refusal.
  ASSERT_TRUE(plan_directory_fetch(reader, {"i8"}, false, FetchPolicy{1.0, 0}, &plan).ok());
  ASSERT_TRUE(attach_directories(&reader, {"i8"}, remote.fetch(plan)).ok());
  remote.release();

  struct Case {
    std::vector<uint32_t> row_groups;
    const char* message;  // empty for success
  };
  const Case cases[] = {
      {{1, 1}, "plan_fetch: row groups must be ascending and distinct"},
      {{2, 1}, "plan_fetch: row groups must be ascending and distinct"},
      {{3}, "row group 3 was requested but this file has 3"},
      {{0, 7, 1}, "row group 7 was requested but this file has 3"},  // the range before the order
      {{}, ""},
      {{0, 1, 2}, ""},
  };
  for (const Case& c : cases) {
    // The plan is reset to a marker before each case. A failure must leave the marker; a success
    // must replace it.
    plan = {{5, 5}};
    Status st = plan_fetch(reader, {"i8"}, c.row_groups, FetchPolicy{1.0, 0}, &plan);
    if (*c.message == '\0') {
      EXPECT_TRUE(st.ok()) << st.message;
      // Under ratio 1.0, the i8 data of row groups 0, 1 and 2 plans as a single range. An empty
      // row-group list plans nothing.
      EXPECT_EQ(plan.size(), c.row_groups.empty() ? 0u : 1u);
    } else {
      EXPECT_EQ(st.code, Code::Malformed);
      EXPECT_EQ(st.message, c.message);
      ASSERT_EQ(plan.size(), 1u);
      EXPECT_EQ(plan[0].offset, 5u);
    }
  }
  // An unattached column is refused even with an empty list.
  Status st = plan_fetch(reader, {"i16"}, {}, FetchPolicy{1.0, 0}, &plan);
  EXPECT_EQ(st.message,
            "column 'i16''s directory block is not attached; a ranged reader must "
            "attach_directories() for every column it reads");
}

}  // namespace
