/*
 * Tests the write path's byte staging: Sink delivers bytes to an OutputStream, a caller's vector,
 * or a file that is written under a ".vinlo-partial" name and renamed onto the target at commit.
 * Stream and file sinks buffer up to 4 MiB and pass larger pieces straight through. Stage holds
 * each node's data and index sections as separate streams, either in memory blocks or in one
 * scratch file. It hands back offsets on append and later copies ranges into a Sink, can release
 * blocks as they are copied, and can stream the lead node's data directly. Path checks keep the
 * scratch file apart from the output and its partial file.
 */
#include "vinlo/src/write/stage.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vinlo {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Records every call the library makes, in order.
class RecordingStream : public OutputStream {
 public:
  // A refused call is still recorded in calls, but its bytes never reach received, so tests can
  // tell bytes that were offered from bytes that were delivered.
  Status write(const uint8_t* bytes, std::size_t n) override {
    calls.push_back(n);
    if (fail_next) {
      fail_next = false;
      return Status(Code::Malformed, "stream refused");
    }
    received.insert(received.end(), bytes, bytes + n);
    return Status::Ok();
  }
  std::vector<std::size_t> calls;
  std::vector<uint8_t> received;
  bool fail_next = false;
};

// Bytes vary with seed and position; the i >> 13 term shifts the sequence every 8192 bytes, so
// data copied to a wrong offset that is a multiple of 256 still shows up as a mismatch.
std::vector<uint8_t> pattern(uint64_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 13));
  return v;
}

// Reads the whole file as bytes; a missing file yields an empty vector.
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh temporary directory; listing() lets tests check which partial and scratch
// files remain.
class StageFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  std::string at(const std::string& name) const { return tmp_.file(name); }
  std::vector<std::string> listing() const { return tmp_.entries(); }
  testing_support::TempDir tmp_;
};

// The buffer hands bytes on only when full or flushed; a piece of 4 MiB or
// more goes straight through, after whatever was buffered before it.
TEST(SinkStream, BuffersUpToFourMebibytesAndBypassesLargerPieces) {
  struct Case {
    const char* name;
    std::vector<uint64_t> writes;
    std::vector<std::size_t> calls_before_commit;
    std::vector<std::size_t> calls_after_commit;
  };
  // Worked cases: 3 MiB is buffered, and the 2 MiB that would overflow it first flushes the 3 MiB
  // as one call. 1 MiB plus 3 MiB exactly fills the buffer, so no call is made until commit sends
  // all 4 MiB at once.
  const std::vector<Case> cases = {
      {"exactly 4 MiB goes straight on", {4 * kMiB}, {4 * kMiB}, {4 * kMiB}},
      {"one byte less is buffered", {4 * kMiB - 1}, {}, {4 * kMiB - 1}},
      {"3 MiB then 2 MiB: flush, then commit", {3 * kMiB, 2 * kMiB}, {3 * kMiB}, {3 * kMiB, 2 * kMiB}},
      {"buffer filled exactly is not yet flushed", {kMiB, 3 * kMiB}, {}, {4 * kMiB}},
      {"buffered bytes precede a large piece", {10, 5 * kMiB, 20}, {10, 5 * kMiB}, {10, 5 * kMiB, 20}},
      {"nothing written, nothing called", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStream stream;
    Sink sink;
    sink.open_stream(&stream);
    std::vector<uint8_t> expected;
    uint8_t seed = 1;
    for (uint64_t n : c.writes) {
      std::vector<uint8_t> bytes = pattern(n, seed++);
      ASSERT_TRUE(sink.write(bytes.data(), n).ok());
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    // position counts every byte accepted, whether it is still buffered or already passed on.
    EXPECT_EQ(sink.position, expected.size());
    EXPECT_EQ(stream.calls, c.calls_before_commit);
    ASSERT_TRUE(sink.commit().ok());
    EXPECT_EQ(stream.calls, c.calls_after_commit);
    EXPECT_EQ(stream.received, expected);
  }
}

TEST(SinkStream, FailedStreamCallIsReturnedAndPositionCountsTheOfferedBytes) {
  RecordingStream stream;
  Sink sink;
  sink.open_stream(&stream);
  std::vector<uint8_t> bytes = pattern(3 * kMiB, 3);
  ASSERT_TRUE(sink.write(bytes.data(), bytes.size()).ok());
  stream.fail_next = true;
  // 3 MiB more cannot fit beside the buffered 3 MiB, so the write flushes first, and the stream
  // refuses that flush.
  Status s = sink.write(bytes.data(), bytes.size());  // forces the flush, which fails
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_EQ(s.message, "stream refused");
  EXPECT_EQ(sink.position, 6 * kMiB);
  // The buffer is emptied even though its flush failed, while position still counts both 3 MiB
  // writes.
  EXPECT_TRUE(sink.buffer.empty());

  stream.fail_next = true;
  // 1 MiB fits in the emptied buffer, so this write makes no stream call and succeeds; the armed
  // failure surfaces only when commit flushes.
  EXPECT_EQ(sink.write(bytes.data(), 4 * kMiB - 3 * kMiB).code, Code::Ok);
  EXPECT_EQ(sink.commit().message, "stream refused");
}

// A memory sink starts its position at the vector's existing size, 3 here, and appends after those
// bytes with no buffer or 4 MiB bypass.
TEST(SinkMemory, AppendsAtTheVectorsEndAndNeverFails) {
  std::vector<uint8_t> out = {9, 9, 9};
  Sink sink;
  sink.open_memory(&out);
  EXPECT_EQ(sink.position, 3u);
  const uint8_t bytes[] = {1, 2};
  ASSERT_TRUE(sink.write(bytes, 2).ok());
  ASSERT_TRUE(sink.zeros(130).ok());
  // A null pointer with length 0 is accepted as a no-op.
  ASSERT_TRUE(sink.write(nullptr, 0).ok());
  std::vector<uint8_t> big = pattern(5 * kMiB, 4);
  ASSERT_TRUE(sink.write(big.data(), big.size()).ok());
  EXPECT_TRUE(sink.commit().ok());
  EXPECT_EQ(sink.position, out.size());
  // 3 prior bytes + 2 + 130 zeros + 5 MiB.
  ASSERT_EQ(out.size(), 3 + 2 + 130 + 5 * kMiB);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(out[4], 2);
  EXPECT_EQ(std::count(out.begin() + 5, out.begin() + 135, 0), 130);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), out.begin() + 135));
}

TEST_F(StageFiles, FileSinkCommitsByRenameAndBuffersAroundLargePieces) {
  const std::string target = at("out.vinlo");
  // The umask is cleared only around open_file, so the mode check sees exactly the 0644 the sink
  // requests for its partial file.
  mode_t old_mask = umask(0);
  Sink sink;
  Status opened = sink.open_file(target);
  umask(old_mask);
  ASSERT_TRUE(opened.ok()) << opened.message;
  struct stat st;
  ASSERT_EQ(stat((target + ".vinlo-partial").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::vector<uint8_t> small = pattern(1000, 1), large = pattern(4 * kMiB + 5, 2);
  ASSERT_TRUE(sink.write(small.data(), small.size()).ok());
  // The 1000 buffered bytes must reach the file before this piece of over 4 MiB bypasses the
  // buffer; the 3 zeros after it are buffered until commit.
  ASSERT_TRUE(sink.write(large.data(), large.size()).ok());
  ASSERT_TRUE(sink.zeros(3).ok());
  ASSERT_TRUE(sink.commit().ok());
  // Commit closes the partial file and renames it onto the target, so afterwards only out.vinlo
  // remains.
  EXPECT_FALSE(sink.file.is_open());

  std::vector<uint8_t> expected = small;
  expected.insert(expected.end(), large.begin(), large.end());
  expected.insert(expected.end(), 3, 0);
  EXPECT_EQ(slurp(target), expected);
  EXPECT_EQ(listing(), std::vector<std::string>{"out.vinlo"});
}

TEST_F(StageFiles, UncommittedFileSinkIsDeletedAndTheTargetLeftAlone) {
  const std::string target = at("out.vinlo");
  // The target already holds "previous"; a sink destroyed without commit must delete its partial
  // file and leave this content as it was.
  std::ofstream(target) << "previous";
  {
    Sink sink;
    ASSERT_TRUE(sink.open_file(target).ok());
    std::vector<uint8_t> bytes = pattern(5 * kMiB, 5);
    ASSERT_TRUE(sink.write(bytes.data(), bytes.size()).ok());
    EXPECT_EQ(listing(), (std::vector<std::string>{"out.vinlo", "out.vinlo.vinlo-partial"}));
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"out.vinlo"});
  const std::vector<uint8_t> previous = {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'};
  EXPECT_EQ(slurp(target), previous);

  Sink abandoned;
  ASSERT_TRUE(abandoned.open_file(target).ok());
  // abandon returns 0 and can be called again on a sink whose file is already closed.
  EXPECT_EQ(abandoned.abandon(), 0);
  EXPECT_FALSE(abandoned.file.is_open());
  EXPECT_EQ(abandoned.abandon(), 0);
  EXPECT_EQ(listing(), std::vector<std::string>{"out.vinlo"});
}

TEST_F(StageFiles, FailedRenameKeepsThePartialFileUntilTheSinkIsGone) {
  const std::string target = at("taken");
  // The target is a non-empty directory, so the rename at commit fails.
  std::filesystem::create_directories(target + "/inside");
  {
    Sink sink;
    ASSERT_TRUE(sink.open_file(target).ok());
    ASSERT_TRUE(sink.write("abc", 3).ok());
    Status s = sink.commit();
    EXPECT_EQ(s.code, Code::Malformed);
    EXPECT_EQ(s.message, "cannot replace '" + target + "': it is a directory, not a regular file");
    // The partial file survives a failed commit while the sink lives, and the sink's destructor
    // removes it.
    EXPECT_EQ(listing(), (std::vector<std::string>{"taken", "taken.vinlo-partial"}));
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"taken"});
}

TEST_F(StageFiles, FileSinkCreateFailureNamesThePartialPath) {
  Sink sink;
  const std::string target = at("missing/out.vinlo");
  Status s = sink.open_file(target);
  EXPECT_EQ(s.code, Code::Malformed);
  // The missing parent directory makes creation fail; the message names the partial path and the
  // system's error text.
  EXPECT_EQ(s.message, "cannot create '" + target + ".vinlo-partial': No such file or directory");
}

// Offsets are counted per node and per data or index stream: node 2's data stream gets 0 and then
// 100, while its index stream and node 0 each start at 0. staged_total sums all streams: 100 + 7 +
// 50 + 50 = 207.
TEST(StageMemory, OffsetsAreRelativeToEachNodesStreams) {
  Stage stage;
  const std::vector<uint8_t> a = pattern(100, 1), b = pattern(7, 2), c = pattern(50, 3);
  uint64_t off = 99;
  ASSERT_TRUE(stage.append(2, false, a.data(), a.size(), &off).ok());
  EXPECT_EQ(off, 0u);
  ASSERT_TRUE(stage.append(2, false, b.data(), b.size(), &off).ok());
  EXPECT_EQ(off, 100u);
  ASSERT_TRUE(stage.append(2, false, nullptr, 0, &off).ok());  // empty: current offset
  EXPECT_EQ(off, 107u);
  ASSERT_TRUE(stage.append(2, true, c.data(), c.size(), &off).ok());
  EXPECT_EQ(off, 0u);
  ASSERT_TRUE(stage.append(0, false, c.data(), c.size(), &off).ok());
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(stage.staged_total, 100u + 7 + 50 + 50);

  std::vector<uint8_t> out;
  Sink sink;
  sink.open_memory(&out);
  ASSERT_TRUE(stage.copy_to(2, false, 100, 7, sink).ok());
  ASSERT_TRUE(stage.copy_to(2, true, 0, 50, sink).ok());
  // A zero-length copy at the stream's end, offset 107, is accepted and writes nothing.
  ASSERT_TRUE(stage.copy_to(2, false, 107, 0, sink).ok());
  std::vector<uint8_t> expected = b;
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(out, expected);

  const char* outside = "internal: staged section lies outside its node's stream";
  // 100 + 8 = 108 passes node 2's 107 staged bytes.
  EXPECT_EQ(stage.copy_to(2, false, 100, 8, sink).message, outside);
  EXPECT_EQ(stage.copy_to(1, false, 0, 1, sink).message, outside);  // node 1 staged nothing
  EXPECT_EQ(stage.copy_to(5, true, 0, 1, sink).message, outside);
  // Offset ~0 plus length 2 wraps around in 64 bits, and the range is still refused.
  EXPECT_EQ(stage.copy_to(2, false, ~0ull, 2, sink).message, outside);
  // release drops only node 2's data stream; its index stream stays readable.
  stage.release(2, false);
  EXPECT_EQ(stage.copy_to(2, false, 0, 1, sink).message, outside);
  EXPECT_TRUE(stage.copy_to(2, true, 0, 50, sink).ok());  // the index stream stays
}

// A stream grows in blocks; ranges that cross block boundaries still copy
// back byte for byte, and reserve/commit stage exactly like append.
TEST(StageMemory, StreamsSpanningManyBlocksCopyBackInOrder) {
  Stage stage;
  std::vector<uint8_t> all;
  uint64_t off = 0;
  // 40 pieces of 1000 + 977·i bytes, 802060 in all, alternately appended and written through
  // reserve/commit.
  for (uint64_t i = 0; i < 40; ++i) {
    const std::vector<uint8_t> piece = pattern(1000 + 977 * i, static_cast<uint8_t>(i));
    if (i % 2 == 0) {
      ASSERT_TRUE(stage.append(1, false, piece.data(), piece.size(), &off).ok());
    } else {
      // reserve returns room for the piece, which must be filled before commit stages it and
      // reports its offset just as append does.
      uint8_t* room = stage.reserve(1, false, piece.size());
      ASSERT_NE(room, nullptr);
      std::copy(piece.begin(), piece.end(), room);
      stage.commit(1, false, piece.size(), &off);
    }
    EXPECT_EQ(off, all.size());
    all.insert(all.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(stage.staged_total, all.size());
  // The ranges cover the whole stream, the first byte, a run across byte 4096, a long middle span,
  // the last byte, and an empty range at the end.
  const uint64_t ranges[][2] = {{0, all.size()}, {0, 1}, {4095, 3}, {12345, 54321},
                                {all.size() - 1, 1}, {all.size(), 0}};
  for (const auto& r : ranges) {
    std::vector<uint8_t> out;
    Sink sink;
    sink.open_memory(&out);
    ASSERT_TRUE(stage.copy_to(1, false, r[0], r[1], sink).ok());
    EXPECT_EQ(out, std::vector<uint8_t>(all.begin() + static_cast<long>(r[0]),
                                        all.begin() + static_cast<long>(r[0] + r[1])))
        << r[0] << "+" << r[1];
  }
  // Reserving zero bytes yields nullptr.
  EXPECT_EQ(stage.reserve(1, false, 0), nullptr);
}

// Copy-out gives blocks back as it passes them: bytes of a released block
// are refused, while every byte after the release point still copies back.
TEST(StageMemory, ReleasedBlocksAreRefusedAndLaterBytesStillCopy) {
  Stage stage;
  std::vector<uint8_t> all;
  std::vector<uint64_t> offsets;
  uint64_t off = 0;
  for (uint64_t i = 0; i < 12; ++i) {
    const std::vector<uint8_t> piece = pattern(3000 + 1500 * i, static_cast<uint8_t>(i));
    ASSERT_TRUE(stage.append(0, true, piece.data(), piece.size(), &off).ok());
    offsets.push_back(off);
    all.insert(all.end(), piece.begin(), piece.end());
  }
  ASSERT_GT(stage.index_bufs[0].blocks.size(), 3u);
  // cut is piece 6's offset: 6·3000 + 1500·(0+1+…+5) = 40500.
  const uint64_t cut = offsets[6];
  stage.release_before(0, true, cut);
  const StagedStream& stream = stage.index_bufs[0];
  for (const StagedStream::Block& b : stream.blocks) {
    // Only blocks lying wholly before the cut lose their bytes; a block that straddles the cut
    // keeps them.
    EXPECT_EQ(b.bytes == nullptr, b.start + b.used <= cut) << b.start;
  }
  EXPECT_GT(stream.released, 0u);
  EXPECT_LE(stream.released, cut);

  std::vector<uint8_t> out;
  Sink sink;
  sink.open_memory(&out);
  // Bytes in a freed block get their own message, distinct from the out-of-range one.
  EXPECT_EQ(stage.copy_to(0, true, 0, 1, sink).message,
            "internal: staged section was released before its copy");
  ASSERT_TRUE(stage.copy_to(0, true, cut, all.size() - cut, sink).ok());
  EXPECT_EQ(out, std::vector<uint8_t>(all.begin() + static_cast<long>(cut), all.end()));

  // Releasing everything leaves a stream that stages again from fresh room.
  stage.release_before(0, true, all.size());
  uint8_t* room = stage.reserve(0, true, 10);
  ASSERT_NE(room, nullptr);
  std::fill(room, room + 10, uint8_t{9});
  stage.commit(0, true, 10, &off);
  // Offsets do not restart after a full release: the new 10 bytes land at the old end.
  EXPECT_EQ(off, all.size());
  out.clear();
  ASSERT_TRUE(stage.copy_to(0, true, all.size(), 10, sink).ok());
  EXPECT_EQ(out, std::vector<uint8_t>(10, 9));
}

// Encoding keeps several scratch buffers alive at once (a lane, a candidate
// form, its compressed bytes): growing one never moves or clobbers another.
TEST(EncodeScratchTest, SlotsGrowIndependently) {
  // get(slot, n) returns room for n bytes, keeps a slot's buffer when it already fits (80 fits in
  // 100), and growing one slot leaves the other slots' pointers and contents untouched.
  EncodeScratch scratch;
  uint8_t* a = scratch.get(0, 100);
  std::fill(a, a + 100, uint8_t{1});
  uint8_t* b = scratch.get(1, 50);
  std::fill(b, b + 50, uint8_t{2});
  EXPECT_EQ(scratch.get(0, 80), a);  // fits: the same buffer
  uint8_t* b2 = scratch.get(1, 5000);  // grows
  std::fill(b2, b2 + 5000, uint8_t{3});
  EXPECT_EQ(scratch.get(0, 100), a);
  EXPECT_TRUE(std::all_of(a, a + 100, [](uint8_t x) { return x == 1; }));
  scratch.clear();
  // After clear, the last slot index, kSlots − 1, still hands out room.
  uint8_t* c = scratch.get(EncodeScratch::kSlots - 1, 10);
  ASSERT_NE(c, nullptr);
  std::fill(c, c + 10, uint8_t{4});
}

TEST(StageLead, LeadSectionsGoStraightToTheSinkAlignedTo64) {
  RecordingStream stream;
  Sink sink;
  sink.open_stream(&stream);
  Stage stage;
  // After open_lead_stream, node 0's data sections go straight into the sink and report sink
  // positions as offsets.
  stage.open_lead_stream(&sink);
  const std::vector<uint8_t> a = pattern(10, 1), b = pattern(3, 2);
  uint64_t off = 99;
  ASSERT_TRUE(stage.append(0, false, a.data(), a.size(), &off).ok());
  EXPECT_EQ(off, 0u);
  ASSERT_TRUE(stage.append(0, false, nullptr, 0, &off).ok());  // still pads to 64
  // Padding is added before each section: the empty append pads position 10 up to 64 and reports
  // 64, and b then starts at 64 with no pad after it, leaving position 67.
  EXPECT_EQ(off, 64u);
  EXPECT_EQ(sink.position, 64u);
  ASSERT_TRUE(stage.append(0, false, b.data(), b.size(), &off).ok());
  EXPECT_EQ(off, 64u);
  // The lead node's index sections and every other node stay in memory.
  ASSERT_TRUE(stage.append(0, true, b.data(), b.size(), &off).ok());
  EXPECT_EQ(off, 0u);
  ASSERT_TRUE(stage.append(1, false, a.data(), a.size(), &off).ok());
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(sink.position, 67u);
  // staged_total also counts the streamed lead bytes: 10 + 3 + 3 + 10 = 26.
  EXPECT_EQ(stage.staged_total, 10u + 3 + 3 + 10);

  // Streamed lead bytes are not held anywhere, so copying them back is refused.
  EXPECT_EQ(stage.copy_to(0, false, 0, 10, sink).message,
            "internal: the streamed lead column has no staged bytes to copy");
  // The lead node's index section is copied from memory and lands after the streamed bytes.
  ASSERT_TRUE(stage.copy_to(0, true, 0, 3, sink).ok());
  ASSERT_TRUE(sink.commit().ok());
  std::vector<uint8_t> expected = a;
  expected.resize(64, 0);
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(stream.received, expected);
}

TEST_F(StageFiles, ScratchFileIsCreatedExclusivelyAndCopiedInPieces) {
  const std::string scratch = at("scratch");
  {
    Stage taken;
    std::ofstream(scratch) << "x";
    // The scratch file is created exclusively: an existing file is refused with the system's "File
    // exists" and left untouched, and file_mode stays 0.
    Status s = taken.open_file(scratch);
    EXPECT_EQ(s.code, Code::Malformed);
    EXPECT_EQ(s.message, "cannot create scratch file '" + scratch + "': File exists");
    EXPECT_EQ(taken.file_mode, 0);
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"scratch"});  // left alone
  std::filesystem::remove(scratch);

  mode_t old_mask = umask(0);
  Stage stage;
  Status opened = stage.open_file(scratch);
  umask(old_mask);
  ASSERT_TRUE(opened.ok()) << opened.message;
  struct stat st;
  ASSERT_EQ(stat(scratch.c_str(), &st), 0);
  // With the umask cleared, the scratch file is created with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<uint8_t> big = pattern(9 * kMiB + 3, 1), small = pattern(33, 2);
  uint64_t big_off = 99, small_off = 99, empty_off = 99;
  // With a scratch file, every stream appends into the same file, so offsets are file positions:
  // small at 0, then the empty section and big both at 33.
  ASSERT_TRUE(stage.append(1, false, small.data(), small.size(), &small_off).ok());
  ASSERT_TRUE(stage.append(0, true, nullptr, 0, &empty_off).ok());
  ASSERT_TRUE(stage.append(3, false, big.data(), big.size(), &big_off).ok());
  EXPECT_EQ(small_off, 0u);
  EXPECT_EQ(empty_off, 33u);
  EXPECT_EQ(big_off, 33u);
  EXPECT_EQ(stage.file_pos, 33u + big.size());

  RecordingStream stream;
  Sink sink;
  sink.open_stream(&stream);
  // Sections are copied in a different order from the order they were staged.
  ASSERT_TRUE(stage.copy_to(3, false, big_off, big.size(), sink).ok());
  ASSERT_TRUE(stage.copy_to(0, true, empty_off, 0, sink).ok());
  ASSERT_TRUE(stage.copy_to(1, false, small_off, small.size(), sink).ok());
  ASSERT_TRUE(sink.commit().ok());
  // Two full 4 MiB pieces bypass the buffer; the tail and the small section
  // are buffered together.
  EXPECT_EQ(stream.calls, (std::vector<std::size_t>{4 * kMiB, 4 * kMiB, kMiB + 3 + 33}));
  std::vector<uint8_t> expected = big;
  expected.insert(expected.end(), small.begin(), small.end());
  EXPECT_EQ(stream.received, expected);

  // A range that reaches past the end of the scratch file is reported as Truncated.
  Status past = stage.copy_to(3, false, big_off + 10, big.size(), sink);
  EXPECT_EQ(past.code, Code::Truncated);
  EXPECT_EQ(past.message, "scratch file ended before a staged section");

  // close both closes the scratch file and removes it.
  stage.close();
  EXPECT_FALSE(stage.file.is_open());
  EXPECT_TRUE(listing().empty());
}

TEST(ScratchAliasing, ScratchPathMayNameNeitherTheOutputNorItsPartialFile) {
  struct Case {
    const char* scratch;
    const char* output;
    const char* message;  // empty: accepted
  };
  // Only the path strings are compared: the same path, or exactly the output's ".vinlo-partial"
  // name, is refused, and near misses pass. An empty message means the path is accepted.
  const Case cases[] = {
      {"/d/out", "/d/out", "scratch_path and the output path are both '/d/out'"},
      {"/d/out.vinlo-partial", "/d/out",
       "scratch_path '/d/out.vinlo-partial' is the output's partial file — the output would "
       "overwrite the staged sections"},
      {"/d/out.scratch", "/d/out", ""},
      {"/d/out.vinlo-partia", "/d/out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scratch);
    Status s = check_scratch_path(c.scratch, c.output);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.code, *c.message ? Code::Malformed : Code::Ok);
  }
}

TEST_F(StageFiles, ScratchAndPartialFileUnderTwoNamesAreRefusedAndBothRemoved) {
  // The partial path of "dir/./out" is another spelling of the scratch path.
  const std::string scratch = at("out.vinlo-partial");
  const std::string output = tmp_.path() + "/./out";
  // The two spellings differ as strings, so the textual check passes; check_scratch_apart then
  // finds that the open scratch and partial files are one file.
  ASSERT_TRUE(check_scratch_path(scratch, output).ok());
  {
    Stage stage;
    Sink sink;
    ASSERT_TRUE(stage.open_file(scratch).ok());
    ASSERT_TRUE(sink.open_file(output).ok());
    Status s = check_scratch_apart(stage, sink);
    EXPECT_EQ(s.code, Code::Malformed);
    EXPECT_EQ(s.message, "scratch file '" + scratch + "' and the partial file '" + output +
                             ".vinlo-partial' are one file — the output would overwrite the "
                             "staged sections");
  }
  // Once the refused Stage and Sink are gone, neither file remains.
  EXPECT_TRUE(listing().empty());

  Stage stage;
  Sink sink;
  ASSERT_TRUE(stage.open_file(at("scratch")).ok());
  ASSERT_TRUE(sink.open_file(at("out")).ok());
  EXPECT_TRUE(check_scratch_apart(stage, sink).ok());
}

TEST_F(StageFiles, CleanupLeavesTheFinishedOutputThatTookTheScratchName) {
  // "dir/./out" names the output: commit renames the finished file onto it,
  // and the scratch cleanup must not delete it.
  const std::string output = at("out");
  Stage stage;
  // Through "dir/./out", the scratch file has the same name the finished output takes at commit.
  ASSERT_TRUE(stage.open_file(tmp_.path() + "/./out").ok());
  const std::vector<uint8_t> bytes = pattern(100, 7);
  uint64_t off = 0;
  ASSERT_TRUE(stage.append(0, false, bytes.data(), bytes.size(), &off).ok());
  {
    Sink sink;
    ASSERT_TRUE(sink.open_file(output).ok());
    ASSERT_TRUE(check_scratch_apart(stage, sink).ok());
    ASSERT_TRUE(stage.copy_to(0, false, off, bytes.size(), sink).ok());
    ASSERT_TRUE(sink.commit().ok());
  }
  stage.close();
  // After commit the name belongs to the output, and close leaves it in place: only "out" remains,
  // holding the staged bytes.
  EXPECT_EQ(listing(), std::vector<std::string>{"out"});
  EXPECT_EQ(slurp(output), bytes);
}

}  // namespace
}  // namespace vinlo
