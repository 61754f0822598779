// Deliberately self-contained: every record is read here by offset, so a
// mistake shared by the writer and the library's own reader cannot hide.
#include "tests/checker/file_checker.h"

#include <xxhash.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vinlo_check {
namespace {

// The head, footer header and each directory block start with their own magic values. kHead and
// kTail are the sizes of the fixed head and tail, and kAlign is the alignment every section must
// keep.
constexpr uint32_t kFileMagic = 0x4C4E4956u;
constexpr uint32_t kFooterMagic = 0x494C4E56u;
constexpr uint32_t kDirectoryMagic = 0x434C4E56u;
constexpr uint64_t kHead = 16, kTail = 24, kAlign = 64;
constexpr uint32_t kArrayType = 80;

// Formats into a 512-byte buffer; vsnprintf truncates a longer message.
__attribute__((format(printf, 1, 2))) std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Reads a field through memcpy, so an offset need not be aligned for T; values are taken in host
// byte order.
template <typename T>
T rd(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Rounds up to the next multiple of 64: 100 gives 128, and 128 stays 128.
uint64_t up64(uint64_t x) { return (x + kAlign - 1) / kAlign * kAlign; }

// Every footer read goes through take(), which returns the next n bytes and advances, or returns
// null without moving when fewer than n remain, so a bad length in the file cannot make a read run
// past the footer.
struct Cursor {
  const uint8_t* p;
  uint64_t left;
  const uint8_t* take(uint64_t n) {
    if (n > left) return nullptr;
    const uint8_t* at = p;
    p += n;
    left -= n;
    return at;
  }
};

// Kinds below 256 belong in data slices and kinds from 256 up in index slices, as the passes below
// require.
struct Section {
  uint16_t kind;
  uint64_t offset, stored;
};

// One chunk per row group: the chunk's data sections, then its index sections, as index ranges
// into the node's section list.
struct Chunk {
  uint32_t data_first, data_count, index_first, index_count;
};

// One node per schema entry, in the depth-first order parse_schema appends them, so a node's
// position is the node index its directory must carry. Fields are filled in three passes: schema,
// footer summaries, then directories.
struct Node {
  uint32_t type = 0, child_count = 0;
  uint64_t dir_off = 0, dir_bytes = 0, dir_sum = 0;
  uint64_t data_off = 0, data_bytes = 0, index_off = 0, index_bytes = 0;
  uint32_t block_count = 0, summary_children = 0;
  bool has_data = false;
  bool top_level = false;  // an element column's chunks count its elements, not rows
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  std::vector<Chunk> chunks;
  std::vector<Section> sections;
};

// Reads a 20-byte entry (name length at 4, type at 8, logical flag at 12, reserved bytes 13 to 15,
// child count at 16), then the name, then a 12-byte descriptor if flagged, then the children. The
// depth cap bounds the recursion that a corrupt child count could drive.
std::string parse_schema(Cursor& c, int depth, std::vector<Node>& nodes) {
  if (depth > 32) return "schema nests deeper than 32 levels";
  const uint8_t* h = c.take(20);
  if (!h) return "schema entry runs past the footer";
  uint32_t name_bytes = rd<uint32_t>(h + 4);
  Node n;
  n.top_level = depth == 0;
  n.type = rd<uint32_t>(h + 8);
  bool has_logical = h[12] != 0;
  n.child_count = rd<uint32_t>(h + 16);
  if (h[13] || h[14] || h[15]) return "schema entry reserved bytes are not 0";
  if (!c.take(name_bytes)) return "schema name runs past the footer";
  if (has_logical) {
    const uint8_t* d = c.take(12);
    if (!d) return "schema descriptor runs past the footer";
    if (d[6] || d[7]) return "descriptor reserved bytes are not 0";
  }
  // Only kArrayType may have children, and then exactly one: an array with none, another type with
  // one, and anything with two or more all fail here.
  if ((n.type == kArrayType) != (n.child_count == 1) || n.child_count > 1)
    return fmt("schema node of type %u has %u children", n.type, n.child_count);
  uint32_t children = n.child_count;
  nodes.push_back(n);
  for (uint32_t i = 0; i < children; ++i) {
    std::string e = parse_schema(c, depth + 1, nodes);
    if (!e.empty()) return e;
  }
  return {};
}

// Checks the half-open range [from, to); an empty range counts as all zero.
bool all_zero(const uint8_t* f, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; ++i)
    if (f[i] != 0) return false;
  return true;
}

}  // namespace

std::string check_file(const uint8_t* f, size_t size, Placement placement) {
  // The smallest file is the head, a 64-byte footer header and the tail.
  if (size < kHead + 64 + kTail) return fmt("file of %zu bytes is below the smallest file", size);
  // Head.
  if (rd<uint32_t>(f) != kFileMagic) return "head magic";
  // Head: magic, version 3, two zero bytes, then a zero 64-bit field.
  if (rd<uint16_t>(f + 4) != 3 || f[6] != 0 || f[7] != 0 || rd<uint64_t>(f + 8) != 0)
    return "head fields";
  // Tail.
  const uint8_t* t = f + size - kTail;
  // Tail: footer length at 0, footer checksum at 4, version 3 at 12, zeros through 19, then the
  // head's magic again at 20.
  uint64_t footer_bytes = rd<uint32_t>(t);
  if (rd<uint16_t>(t + 12) != 3 || t[14] != 0 || t[15] != 0 || rd<uint32_t>(t + 16) != 0 ||
      rd<uint32_t>(t + 20) != kFileMagic)
    return "tail fields";
  // The footer must hold at least its 64-byte header and fit between head and tail, which also
  // makes footer_off at least kHead.
  if (footer_bytes < 64 || footer_bytes > size - kTail - kHead) return "footer_bytes out of range";
  uint64_t footer_off = size - kTail - footer_bytes;
  // The checksum covers the whole footer and is checked before any footer field is trusted.
  if (XXH3_64bits(f + footer_off, footer_bytes) != rd<uint64_t>(t + 4)) return "footer checksum";

  // Footer header.
  Cursor c{f + footer_off, footer_bytes};
  // This take cannot fail, since footer_bytes is already at least 64.
  const uint8_t* fh = c.take(64);
  if (rd<uint32_t>(fh) != kFooterMagic || rd<uint16_t>(fh + 4) != 3 || rd<uint16_t>(fh + 6) != 0)
    return "footer header magic, version or reserved";
  uint64_t row_count = rd<uint64_t>(fh + 8);
  uint32_t R = rd<uint32_t>(fh + 16);
  uint32_t columns = rd<uint32_t>(fh + 20);
  uint32_t tag_bytes = rd<uint32_t>(fh + 48);
  uint32_t B = rd<uint32_t>(fh + 52);
  uint64_t data_region = rd<uint64_t>(fh + 56);
  // R counts row groups and B counts row groups per block; both are divisors or loop bounds below.
  if (R == 0 || B == 0) return "row_group_count or block_row_groups is 0";
  // The data region runs from the end of the head to the start of the footer.
  if (data_region != footer_off - kHead)
    return fmt("data_region_bytes %llu but the footer is at %llu", (unsigned long long)data_region,
               (unsigned long long)footer_off);
  if (!c.take(tag_bytes)) return "writer tag runs past the footer";
  // Sized from the footer itself: a wrong count must be reported, not allocated.
  if (uint64_t{R} * 16 > c.left) return "row-group table runs past the footer";
  std::vector<uint64_t> rg_rows(R);
  uint64_t sum = 0;
  // Each entry is a row count followed by a first row that must equal the running sum: counts 4
  // and 4 need first rows 0 and 4. Counts must fit in 32 bits, because directory chunks check
  // lengths as uint32_t values.
  for (uint32_t r = 0; r < R; ++r) {
    const uint8_t* e = c.take(16);
    if (!e) return "row-group table runs past the footer";
    rg_rows[r] = rd<uint64_t>(e);
    if (rd<uint64_t>(e + 8) != sum) return fmt("row group %u first_row", r);
    if (rg_rows[r] >= (1ull << 32)) return fmt("row group %u row count", r);
    sum += rg_rows[r];
  }
  if (sum != row_count) return "row_count differs from the row-group table";

  // `columns` counts only top-level entries; nodes also gains one entry per nested element column.
  std::vector<Node> nodes;
  for (uint32_t i = 0; i < columns; ++i) {
    std::string e = parse_schema(c, 0, nodes);
    if (!e.empty()) return e;
  }
  // Cluster spec: a 16-bit key count and reserved bits, then 8 bytes per key: a column index below
  // `columns`, two flag bytes of which exactly one is non-zero, and a zero 16-bit field.
  const uint8_t* ch = c.take(4);
  if (!ch) return "cluster spec runs past the footer";
  uint32_t keys = rd<uint16_t>(ch);
  if (rd<uint16_t>(ch + 2) != 0) return "cluster spec reserved";
  for (uint32_t k = 0; k < keys; ++k) {
    const uint8_t* s = c.take(8);
    if (!s) return "cluster keys run past the footer";
    if (rd<uint32_t>(s) >= columns) return fmt("cluster key %u column", k);
    if ((s[4] != 0) == (s[5] != 0) || rd<uint16_t>(s + 6) != 0) return fmt("cluster key %u flags", k);
  }
  // A ceiling division: R = 5 and B = 2 give 3 blocks.
  uint64_t blocks_expected = (uint64_t(R) + B - 1) / B;
  // Per node: a 64-byte summary, block_count 16-byte block extents, then a sketch header with any
  // hashes.
  for (size_t i = 0; i < nodes.size(); ++i) {
    Node& n = nodes[i];
    const uint8_t* s = c.take(64);
    if (!s) return "column summaries run past the footer";
    n.dir_off = rd<uint64_t>(s);
    n.dir_bytes = rd<uint32_t>(s + 8);
    if (rd<uint32_t>(s + 12) != 0) return fmt("node %zu summary reserved", i);
    n.dir_sum = rd<uint64_t>(s + 16);
    n.data_off = rd<uint64_t>(s + 24);
    n.data_bytes = rd<uint64_t>(s + 32);
    n.index_off = rd<uint64_t>(s + 40);
    n.index_bytes = rd<uint64_t>(s + 48);
    n.block_count = rd<uint32_t>(s + 56);
    n.summary_children = rd<uint32_t>(s + 60);
    if (n.block_count != blocks_expected) return fmt("node %zu block_count %u", i, n.block_count);
    if (n.summary_children != n.child_count) return fmt("node %zu child_count", i);
    for (uint32_t b = 0; b < n.block_count; ++b) {
      const uint8_t* e = c.take(16);
      if (!e) return "block extents run past the footer";
      n.blocks.emplace_back(rd<uint64_t>(e), rd<uint64_t>(e + 8));
    }
    const uint8_t* sk = c.take(8);
    if (!sk) return "sketch header runs past the footer";
    uint32_t count = rd<uint32_t>(sk + 4);
    if (sk[1] != 0) return fmt("node %zu sketch reserved", i);
    // Only sketch families 0 and 2 are accepted. Family 0 must be all zero; family 2 needs 32 at
    // byte 2 and 1 to 32 hashes, strictly ascending.
    if (sk[0] == 0) {
      if (rd<uint16_t>(sk + 2) != 0 || count != 0) return fmt("node %zu empty sketch not zero", i);
    } else if (sk[0] == 2) {
      if (rd<uint16_t>(sk + 2) != 32 || count == 0 || count > 32) return fmt("node %zu sketch shape", i);
      uint64_t prev = 0;
      for (uint32_t h = 0; h < count; ++h) {
        const uint8_t* e = c.take(8);
        if (!e) return "sketch hashes run past the footer";
        uint64_t v = rd<uint64_t>(e);
        if (h > 0 && v <= prev) return fmt("node %zu sketch hashes not ascending", i);
        prev = v;
      }
    } else {
      return fmt("node %zu sketch family %u", i, sk[0]);
    }
  }
  // Statistics are node-major: for each node, one length-prefixed record per row group, each
  // record either empty or 56 bytes.
  for (size_t i = 0; i < nodes.size(); ++i)
    for (uint32_t r = 0; r < R; ++r) {
      const uint8_t* e = c.take(4);
      if (!e) return "statistics run past the footer";
      uint32_t n = rd<uint32_t>(e);
      if (n != 0 && n != 56) return fmt("node %zu row group %u statistics_bytes %u", i, r, n);
      const uint8_t* rec = c.take(n);
      if (!rec) return "statistics run past the footer";
      if (n && (rd<uint32_t>(rec) & 0x100)) return "version-2 sketch flag in statistics";
    }
  // The footer must be consumed exactly; trailing bytes are an error.
  if (c.left != 0) return fmt("%llu footer bytes left over", (unsigned long long)c.left);

  // Directory blocks and data sections, in file order.
  uint64_t w = kHead;
  for (size_t i = 0; i < nodes.size(); ++i) {
    Node& n = nodes[i];
    // Only node 1 gets this allowance: when node 0 stored no data, its directory may sit at the
    // next 64-byte boundary.
    bool lead_without_data = i == 1 && !nodes[0].has_data;
    if (n.dir_off != w && !(lead_without_data && n.dir_off == up64(w)))
      return fmt("node %zu directory at %llu, expected %llu", i, (unsigned long long)n.dir_off,
                 (unsigned long long)w);
    if (!all_zero(f, w, n.dir_off)) return fmt("node %zu: non-zero gap before directory", i);
    // This ordering of the comparisons avoids overflow: dir_bytes is bounded by footer_off before
    // footer_off - dir_bytes is taken.
    if (n.dir_bytes < 16 || n.dir_bytes > footer_off || n.dir_off > footer_off - n.dir_bytes)
      return fmt("node %zu directory out of range", i);
    const uint8_t* d = f + n.dir_off;
    if (XXH3_64bits(d, n.dir_bytes) != n.dir_sum) return fmt("node %zu directory checksum", i);
    // Directory layout: magic, node index, R, and the section count N, then 64 bytes per chunk and
    // 48 per section; R = 2 and N = 4 give 16 + 128 + 192 = 336 bytes.
    uint32_t N = rd<uint32_t>(d + 12);
    if (rd<uint32_t>(d) != kDirectoryMagic || rd<uint32_t>(d + 4) != i || rd<uint32_t>(d + 8) != R)
      return fmt("node %zu directory header", i);
    if (n.dir_bytes != 16 + 64ull * R + 48ull * N) return fmt("node %zu directory_bytes", i);
    uint64_t next = 0;
    for (uint32_t r = 0; r < R; ++r) {
      const uint8_t* cr = d + 16 + 64ull * r;
      // Only top-level chunks must count their row group's rows; element columns count elements.
      if (n.top_level && rd<uint32_t>(cr) != rg_rows[r]) return fmt("node %zu chunk %u length", i, r);
      if (rd<uint32_t>(cr + 28) != 0 || rd<uint64_t>(cr + 56) != 0)
        return fmt("node %zu chunk %u reserved", i, r);
      Chunk k{rd<uint32_t>(cr + 12), rd<uint32_t>(cr + 16), rd<uint32_t>(cr + 20), rd<uint32_t>(cr + 24)};
      // A patched donor chunk records its empty index slice as starting at 0.
      const bool empty_index_at_zero =
          placement == Placement::patched && k.index_count == 0 && k.index_first == 0;
      // Slices must tile the section list: each chunk's data follows the previous chunk's end, and
      // its index follows its data. For example, data 0..1 and index 2 put the next chunk's data
      // at 3.
      if (k.data_first != next ||
          (!empty_index_at_zero && uint64_t(k.index_first) != uint64_t(k.data_first) + k.data_count))
        return fmt("node %zu chunk %u slices", i, r);
      next = empty_index_at_zero ? uint64_t(k.data_first) + k.data_count
                                 : uint64_t(k.index_first) + k.index_count;
      n.chunks.push_back(k);
    }
    if (next != N) return fmt("node %zu: chunks cover %llu of %u sections", i, (unsigned long long)next, N);
    const uint8_t* se = d + 16 + 64ull * R;
    // Each 48-byte entry holds kind, encoding, codec, reserved bits, offset, stored, encoded and
    // plain sizes, and a checksum at 40. Codec 0 requires stored bytes to equal encoded bytes, and
    // encoding 0 requires plain bytes to equal encoded bytes.
    for (uint32_t s = 0; s < N; ++s, se += 48) {
      uint8_t enc = se[2], codec = se[3];
      Section sec{rd<uint16_t>(se), rd<uint64_t>(se + 8), rd<uint64_t>(se + 16)};
      uint64_t encoded = rd<uint64_t>(se + 24), plain = rd<uint64_t>(se + 32);
      if (rd<uint32_t>(se + 4) != 0) return fmt("node %zu section %u reserved", i, s);
      if (enc > 2 || codec > 2) return fmt("node %zu section %u encoding or codec", i, s);
      if (codec == 0 && encoded != sec.stored) return fmt("node %zu section %u encoded_bytes", i, s);
      if (enc == 0 && plain != encoded) return fmt("node %zu section %u plain_bytes", i, s);
      if (sec.offset % kAlign != 0) return fmt("node %zu section %u not aligned", i, s);
      // Written to avoid overflow, like the directory range check: the section must lie within
      // [kHead, footer_off).
      if (sec.offset < kHead || sec.stored > footer_off || sec.offset > footer_off - sec.stored)
        return fmt("node %zu section %u outside the data region", i, s);
      if (XXH3_64bits(f + sec.offset, sec.stored) != rd<uint64_t>(se + 40))
        return fmt("node %zu section %u checksum", i, s);
      n.sections.push_back(sec);
    }
    w = n.dir_off + n.dir_bytes;
    std::vector<std::pair<uint64_t, uint64_t>> blocks(n.block_count, {0, 0});
    bool any = false;
    uint64_t first = 0;
    // Data sections come in row-group order, each at the first 64-byte boundary after `w`.
    // Non-empty ones build block r / B's extent: the first sets its start, and later ones stretch
    // it to `w`. A block with no stored bytes stays {0, 0}.
    for (uint32_t r = 0; r < R; ++r) {
      const Chunk& k = n.chunks[r];
      for (uint32_t s = k.data_first; s < k.data_first + k.data_count; ++s) {
        const Section& sec = n.sections[s];
        if (sec.kind >= 256) return fmt("node %zu: index kind %u in a data slice", i, sec.kind);
        if (sec.offset != up64(w)) return fmt("node %zu section %u misplaced", i, s);
        if (!all_zero(f, w, sec.offset)) return fmt("node %zu section %u: non-zero gap", i, s);
        if (!any) first = sec.offset;
        any = true;
        w = sec.offset + sec.stored;
        if (sec.stored > 0) {
          auto& b = blocks[r / B];
          if (b.second == 0) b = {sec.offset, sec.stored};
          else b.second = w - b.first;
        }
      }
    }
    n.has_data = any;
    // A node without data must record an empty extent starting right after its directory.
    uint64_t want_off = any ? first : n.dir_off + n.dir_bytes;
    // Under patched placement an empty extent may start up to 63 zero bytes later, and `w` moves
    // to it, so the next directory is checked from there.
    if (!any && placement == Placement::patched && n.data_bytes == 0 && n.data_off >= want_off &&
        n.data_off - want_off < kAlign) {
      if (!all_zero(f, w, n.data_off)) return fmt("node %zu: non-zero gap before its data extent", i);
      want_off = w = n.data_off;
    }
    uint64_t want_bytes = any ? w - first : 0;
    if (n.data_off != want_off || n.data_bytes != want_bytes) return fmt("node %zu data extent", i);
    if (blocks != n.blocks) return fmt("node %zu block extents", i);
  }
  // Index sections of all nodes.
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Index sections follow all data, node after node. Unlike data, an empty index extent is
    // recorded at offset 0.
    Node& n = nodes[i];
    bool any = false;
    uint64_t first = 0;
    for (uint32_t r = 0; r < R; ++r) {
      const Chunk& k = n.chunks[r];
      for (uint32_t s = k.index_first; s < k.index_first + k.index_count; ++s) {
        const Section& sec = n.sections[s];
        if (sec.kind < 256) return fmt("node %zu: data kind %u in an index slice", i, sec.kind);
        if (sec.offset != up64(w)) return fmt("node %zu index section %u misplaced", i, s);
        if (!all_zero(f, w, sec.offset)) return fmt("node %zu index section %u: non-zero gap", i, s);
        if (!any) first = sec.offset;
        any = true;
        w = sec.offset + sec.stored;
      }
    }
    uint64_t want_off = any ? first : 0;
    uint64_t want_bytes = any ? w - first : 0;
    if (n.index_off != want_off || n.index_bytes != want_bytes) return fmt("node %zu index extent", i);
  }
  // The last region must end exactly where the footer begins.
  if (w != footer_off)
    return fmt("regions end at %llu but the footer is at %llu", (unsigned long long)w,
               (unsigned long long)footer_off);
  return {};
}

}  // namespace vinlo_check
