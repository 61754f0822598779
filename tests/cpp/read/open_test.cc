/*
 * Tests the checks that open a file: the migration advice text, the supported-versions string,
 * `probe_version` on a head, `footer_extent` on a tail, and `open_file` on a whole buffer. Most
 * tests run a table of cases, each giving an input, the expected `Code` and the exact message.
 * Outputs start at sentinel values, so a test can check that a failing call leaves them untouched.
 * The cases also fix the order of the checks, since one input that is wrong in several ways
 * reports only the first check it fails.
 */
#include "vinlo/src/read/open.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "read/footer_fixture.h"

namespace vinlo {
namespace {

using footer_fixture::Bytes;
using footer_fixture::put;

// Formats the advice into a fixed buffer of kAdviceMessageBytes and copies it out. This relies on
// `migration_advice` leaving the buffer null-terminated.
std::string advice(uint16_t version) {
  char buffer[kAdviceMessageBytes];
  migration_advice(version, buffer, sizeof buffer);
  return buffer;
}

// The shared suffix for any version above 3. Both the advice and the status messages of
// `footer_extent` and `open_file` end with it.
const std::string kNewerThan3 =
    " but this build writes v3 and reads v2..v3. The file is NEWER than this build — upgrade "
    "vinlo; no retained older binary can read it.";

// For v0 and v1 the step count is 3 minus the version. v2 and v3 need no migration, and v4 up to
// the largest uint16_t all get the "newer" text.
TEST(OpenMigrationAdvice, Texts) {
  EXPECT_EQ(advice(0),
            "file is v0 but this build reads v2..v3. Migrate it forward one version at a time using "
            "the retained vinlo binaries: run the binary that writes v1 first, then each version up "
            "to v3 (3 migration steps in total). No single binary can do this in one hop.");
  EXPECT_EQ(advice(1),
            "file is v1 but this build reads v2..v3. Migrate it forward one version at a time using "
            "the retained vinlo binaries: run the binary that writes v2 first, then each version up "
            "to v3 (2 migration steps in total). No single binary can do this in one hop.");
  EXPECT_EQ(advice(2), "file is v2; this build reads v2..v3 — no migration needed");
  EXPECT_EQ(advice(3), "file is v3; this build reads v2..v3 — no migration needed");
  EXPECT_EQ(advice(4), "file is v4" + kNewerThan3);
  EXPECT_EQ(advice(65535), "file is v65535" + kNewerThan3);

  // A 10-byte buffer holds nine characters plus the terminator, so the text is cut to "file is v".
  // A size of 0 or a null buffer must write nothing at all, which leaves "xyz" intact.
  char small[10];
  migration_advice(3, small, sizeof small);
  EXPECT_STREQ(small, "file is v");
  char untouched[4] = {'x', 'y', 'z', 0};
  migration_advice(3, untouched, 0);
  migration_advice(3, nullptr, 16);
  EXPECT_STREQ(untouched, "xyz");
}

TEST(OpenSupportedVersions, TextIsStable) {
  const char* text = supported_versions_string();
  EXPECT_STREQ(text, "vinlo format: writes v3, reads v2..v3");
  // Comparing pointers, not text: each call returns the same static string.
  EXPECT_EQ(text, supported_versions_string());
}

// Writes a FileHead with the given magic and version, then pads with zeros or truncates to `size`.
// A size of 7 cuts the head below the 8 bytes that `probe_version` needs.
Bytes head_bytes(uint32_t magic, uint16_t version, size_t size) {
  FileHead head;
  head.magic = magic;
  head.version = version;
  Bytes out;
  put(out, head);
  out.resize(size);
  return out;
}

// `probe_version` reads only the magic and version from the first 8 bytes. It reports any version,
// supported or not (7 and 1 pass). A null head is reported as Truncated, and the message still
// quotes the size passed in (16).
TEST(OpenProbeVersion, Heads) {
  struct Case {
    const char* label;
    Bytes bytes;
    bool null_head;
    Code code;
    std::string message;
    uint16_t version;
  } cases[] = {
      {"exactly 8 bytes, version 7", head_bytes(kFileMagic, 7, 8), false, Code::Ok, "", 7},
      {"whole head, version 3", head_bytes(kFileMagic, 3, 16), false, Code::Ok, "", 3},
      {"version 1 is reported, not judged", head_bytes(kFileMagic, 1, 9), false, Code::Ok, "", 1},
      {"7 bytes", head_bytes(kFileMagic, 3, 7), false, Code::Truncated,
       "probe_version: need at least 8 bytes, got 7", 0},
      {"null head", head_bytes(kFileMagic, 3, 16), true, Code::Truncated,
       "probe_version: need at least 8 bytes, got 16", 0},
      {"foreign bytes", head_bytes(0x474E5089, 3, 16), false, Code::NotVinlo,
       "probe_version: not a .vinlo file (magic mismatch)", 0},
      {"byte-swapped magic", head_bytes(0x56494E4C, 3, 16), false, Code::NotVinlo,
       "probe_version: not a .vinlo file (magic mismatch)", 0},
  };
  // 0xBEEF shows that the version is written only on success.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    uint16_t version = 0xBEEF;
    Status st = probe_version(c.null_head ? nullptr : c.bytes.data(), c.bytes.size(), &version);
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(version, st.ok() ? c.version : 0xBEEF);
  }
  // A null output pointer is Malformed even when the head itself is good.
  Bytes head = head_bytes(kFileMagic, 3, 16);
  Status st = probe_version(head.data(), head.size(), nullptr);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "probe_version: out_version is null");
}

// A v3 tail with the file magic. The Ok cases below show that its other fields, left at their
// defaults, pass every check.
FileTail good_tail(uint32_t footer_bytes) {
  FileTail t;
  t.footer_bytes = footer_bytes;
  t.version = 3;
  t.magic = kFileMagic;
  return t;
}

// 104 bytes is the 16-byte head plus the 64-byte footer plus the 24-byte tail, so the footer
// starts at 16. A 65-byte footer exceeds the 104 - 16 - 24 = 64 bytes available. At the extreme, a
// UINT32_MAX footer in a UINT64_MAX object starts at UINT64_MAX - 24 - UINT32_MAX without
// overflowing.
TEST(OpenFooterExtent, Tails) {
  const std::string max = std::to_string(UINT64_MAX - 40);
  struct Case {
    const char* label;
    std::function<void(FileTail&)> edit;
    uint64_t object_size;
    Code code;
    std::string message;
    uint64_t offset;
  } cases[] = {
      {"smallest file", [](FileTail&) {}, 104, Code::Ok, "", 16},
      {"version 2", [](FileTail& t) { t.version = 2; }, 104, Code::Ok, "", 16},
      {"footer one byte too long", [](FileTail& t) { t.footer_bytes = 65; }, 104, Code::Truncated,
       "footer claims 65 bytes but only 64 are available between the head and the tail", 0},
      {"largest footer of a huge object", [](FileTail& t) { t.footer_bytes = UINT32_MAX; },
       UINT64_MAX, Code::Ok, "", UINT64_MAX - 24 - UINT32_MAX},
      {"object too small", [](FileTail&) {}, 103, Code::Truncated,
       "footer_extent: object is 103 bytes; the smallest well-formed .vinlo file is 104", 0},
      {"foreign tail", [](FileTail& t) { t.magic = 0x04034B50; }, 104, Code::NotVinlo,
       "not a .vinlo file (tail magic mismatch)", 0},
      {"old version", [](FileTail& t) { t.version = 1; }, 104, Code::UnsupportedVersion,
       advice(1), 0},
      {"new version", [](FileTail& t) { t.version = 4; }, 104, Code::UnsupportedVersion,
       "file is v4" + kNewerThan3, 0},
      {"big-endian", [](FileTail& t) { t.endianness = 1; }, 104, Code::WrongEndianness,
       "file declares endianness 1; this build reads only little-endian (0). The format copies "
       "buffers verbatim, so byte-swapping is not a correct recovery.",
       0},
      {"other checksum", [](FileTail& t) { t.checksum_algorithm = 2; }, 104, Code::UnknownChecksum,
       "file uses checksum algorithm 2; this build implements only 0 (XXH3-64), so its integrity "
       "cannot be verified",
       0},
      {"reserved", [](FileTail& t) { t.reserved = 9; }, 104, Code::Malformed,
       "tail reserved bytes are 9, not 0 — either the file is corrupt or it was written by a "
       "version this build has misidentified",
       0},
      // Magic first: a tail that is wrong in every byte reports only that.
      {"everything wrong", [](FileTail& t) { std::memset(static_cast<void*>(&t), 0xFF, sizeof t); }, 104,
       Code::NotVinlo, "not a .vinlo file (tail magic mismatch)", 0},
  };
  // The checks run size, magic, version, endianness, checksum algorithm, then reserved bytes. Each
  // case changes one field, except the last, which fills the whole tail with 0xFF.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FileTail tail = good_tail(64);
    c.edit(tail);
    // `footer_extent` reads the tail from the last 24 bytes of the buffer, so the 40 filler bytes
    // ahead of it are ignored.
    Bytes bytes(40, 0x77);  // the caller may hand more than the tail
    put(bytes, tail);
    // Sentinel 1 shows that neither output is written when the call fails.
    uint64_t offset = 1, length = 1;
    Status st = footer_extent(bytes.data(), bytes.size(), c.object_size, &offset, &length);
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.message);
    if (st.ok()) {
      EXPECT_EQ(offset, c.offset);
      EXPECT_EQ(length, tail.footer_bytes);
    } else {
      EXPECT_EQ(offset, 1u);
      EXPECT_EQ(length, 1u);
    }
  }
}

// Either null output is Malformed. A buffer shorter than 24 bytes is Truncated. A null buffer is
// also reported as Truncated, with the message quoting the length passed in (24).
TEST(OpenFooterExtent, ArgumentErrors) {
  Bytes bytes;
  put(bytes, good_tail(64));
  uint64_t a = 0, b = 0;
  Status st = footer_extent(bytes.data(), bytes.size(), 104, nullptr, &b);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "footer_extent: null output");
  EXPECT_EQ(footer_extent(bytes.data(), bytes.size(), 104, &a, nullptr).message,
            "footer_extent: null output");
  st = footer_extent(bytes.data(), 23, 104, &a, &b);
  EXPECT_EQ(st.code, Code::Truncated);
  EXPECT_EQ(st.message, "footer_extent: need the last 24 bytes, got 23");
  st = footer_extent(nullptr, 24, 104, &a, &b);
  EXPECT_EQ(st.message, "footer_extent: need the last 24 bytes, got 24");
}

// The smallest well-formed file: a head, 64 footer bytes and a tail. Opening
// does not parse the footer, so its content does not matter here.
Bytes smallest_file() {
  // 16 + 64 + 24 = 104 bytes. The tail records the footer's XXH3-64 checksum so that `open_file`
  // accepts it.
  FileHead head;
  head.magic = kFileMagic;
  head.version = 3;
  Bytes out;
  put(out, head);
  Bytes footer(64, 0x5A);
  out.insert(out.end(), footer.begin(), footer.end());
  FileTail tail = good_tail(64);
  tail.set_footer_checksum(checksum_xxh3_64(footer.data(), footer.size()));
  put(out, tail);
  return out;
}

TEST(OpenWholeFile, Files) {
  footer_fixture::File base = footer_fixture::make_file({footer_fixture::Column("a")});
  const Bytes good = base.bytes();
  const uint64_t footer_len = base.footer.bytes().size();

  // Each case edits its own copy of `base` and serializes it, so no edit leaks into the next case.
  auto edited = [&](std::function<void(footer_fixture::File&)> edit) {
    footer_fixture::File f = base;
    edit(f);
    return f.bytes();
  };
  Bytes bad_checksum = good;
  // Flips one bit in the tail. The expected message reads the recorded checksum back from that
  // tail and computes the real one from the unchanged footer.
  bad_checksum[good.size() - 24 + 4] ^= 0x01;
  FileTail stored;
  std::memcpy(&stored, bad_checksum.data() + bad_checksum.size() - 24, 24);
  const uint64_t real = checksum_xxh3_64(good.data() + base.footer_offset(), footer_len);

  struct Case {
    const char* label;
    Bytes bytes;
    Code code;
    std::string message;
  } cases[] = {
      {"103 bytes", Bytes(good.begin(), good.begin() + 103), Code::Truncated,
       "object is 103 bytes; the smallest well-formed .vinlo file is 104"},
      {"head magic", edited([](auto& f) { f.head.magic = 0x46445025; }), Code::NotVinlo,
       "not a .vinlo file (head magic mismatch)"},
      {"head reserved", edited([](auto& f) { f.head.reserved = 5; }), Code::Malformed,
       "head reserved bytes are 5, not 0 — either the file is corrupt or it was written by a "
       "version this build has misidentified"},
      {"head v3, tail v2", edited([](auto& f) { f.tail.version = 2; }), Code::Malformed,
       "head and tail disagree (version 3/2, endianness 0/0, checksum 0/0) — the file is "
       "inconsistent with itself"},
      {"head disagrees on everything",
       edited([](auto& f) {
         // Head and tail are compared before the tail's own checks, so a zeroed tail magic is
         // never reported. The message lists each pair as head/tail.
         f.head.version = 2;
         f.head.endianness = 1;
         f.head.checksum_algorithm = 1;
         f.tail.magic = 0;  // the disagreement is reported before the tail's own checks
       }),
       Code::Malformed,
       "head and tail disagree (version 2/3, endianness 1/0, checksum 1/0) — the file is "
       "inconsistent with itself"},
      {"both v4", edited([](auto& f) { f.head.version = f.tail.version = 4; }),
       Code::UnsupportedVersion, "file is v4" + kNewerThan3},
      {"both v1", edited([](auto& f) { f.head.version = f.tail.version = 1; }),
       Code::UnsupportedVersion, advice(1)},
      {"tail magic", edited([](auto& f) { f.tail.magic = 0x4C4E4957; }), Code::NotVinlo,
       "not a .vinlo file (tail magic mismatch)"},
      {"both big-endian", edited([](auto& f) { f.head.endianness = f.tail.endianness = 1; }),
       Code::WrongEndianness,
       "file declares endianness 1; this build reads only little-endian (0). The format copies "
       "buffers verbatim, so byte-swapping is not a correct recovery."},
      {"both other checksum",
       edited([](auto& f) { f.head.checksum_algorithm = f.tail.checksum_algorithm = 1; }),
       Code::UnknownChecksum,
       "file uses checksum algorithm 1; this build implements only 0 (XXH3-64), so its integrity "
       "cannot be verified"},
      {"tail reserved", edited([](auto& f) { f.tail.reserved = 1; }), Code::Malformed,
       "tail reserved bytes are 1, not 0 — either the file is corrupt or it was written by a "
       "version this build has misidentified"},
      {"footer longer than the file",
       edited([&](auto& f) {
         // Claims good.size() - 39 bytes, one more than the good.size() - 40 that lie between the
         // 16-byte head and the 24-byte tail.
         f.seal_tail = false;
         f.tail.footer_bytes = static_cast<uint32_t>(good.size() - 39);
       }),
       Code::Truncated,
       "footer claims " + std::to_string(good.size() - 39) + " bytes but only " +
           std::to_string(good.size() - 40) + " are available between the head and the tail"},
      {"footer checksum", bad_checksum, Code::ChecksumMismatch,
       "footer checksum mismatch: recorded " + std::to_string(stored.footer_checksum_value()) +
           ", computed " + std::to_string(real) +
           " — the directory is corrupt and every offset in it is suspect"},
  };
  // Every case fails, so the sentinel 9s must survive in all three outputs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    uint16_t version = 9;
    uint64_t offset = 9;
    uint32_t length = 9;
    Status st = open_file(c.bytes.data(), c.bytes.size(), &version, &offset, &length);
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(version, 9);
    EXPECT_EQ(offset, 9u);
    EXPECT_EQ(length, 9u);
  }

  uint16_t version = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  // On success the call yields the version, plus the offset and length of the footer as the
  // fixture laid them out.
  Status st = open_file(good.data(), good.size(), &version, &offset, &length);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(version, 3);
  EXPECT_EQ(offset, base.footer_offset());
  EXPECT_EQ(length, footer_len);

  // A version-2 head and tail pass: the version is the caller's to dispatch on.
  const Bytes v2 = edited([](auto& f) { f.head.version = f.tail.version = 2; });
  // v2 passes too: `open_file` accepts any readable version and leaves the choice of parser to the
  // caller.
  st = open_file(v2.data(), v2.size(), &version, &offset, &length);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(version, 2);

  // A null buffer with a nonzero size is Malformed here, while `footer_extent` reports it as
  // Truncated.
  st = open_file(nullptr, 200, &version, &offset, &length);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "file buffer is null");

  // The smallest file opens: its footer begins just past the 16-byte head and spans all 64 bytes.
  const Bytes smallest = smallest_file();
  ASSERT_EQ(smallest.size(), 104u);
  st = open_file(smallest.data(), smallest.size(), &version, &offset, &length);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(offset, 16u);
  EXPECT_EQ(length, 64u);
}

}  // namespace
}  // namespace vinlo
