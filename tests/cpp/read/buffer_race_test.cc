// Reads of a buffer that another thread writes meanwhile, as a Python thread
// may write the bytearray that a read holds without the interpreter lock.
// The bytes that decide a width or an offset flip between a value that
// passes the checks and one that would not: a read may then fail or return
// garbage, but it never leaves the buffer, and a batch it returns Ok holds
// no string slot outside its arena. A byte of a section checked by its
// checksum flips too: a read that returns Ok returns the bytes it checked.
#include <gtest/gtest.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crafted_files.h"
#include "testing/column_builders.h"
#include "testing/fixtures.h"
#include "tolvek/core/column.h"
#include "tolvek/core/string_layout.h"
#include "vinlo/src/common/copy_out.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"
#include "vinlo/src/write/file_writer.h"

namespace {

using namespace vinlo;
using crafted::Bytes;

// A copy of a file placed so that it ends just before a page the process may
// not touch (within the 63 bytes that keep its start 64-byte aligned): a
// read past the end faults at once, with or without a sanitizer.
class GuardedFile {
 public:
  explicit GuardedFile(const Bytes& bytes) : size_(bytes.size()) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (size_ + 63 + page - 1) / page;
    mapped_ = (data_pages + 1) * page;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      ADD_FAILURE() << "mmap failed";
      return;
    }
    map_ = static_cast<uint8_t*>(p);
    uint8_t* guard = map_ + data_pages * page;
    EXPECT_EQ(mprotect(guard, page, PROT_NONE), 0);
    data_ = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(guard - size_) & ~uintptr_t{63});
    std::memcpy(data_, bytes.data(), size_);
  }
  ~GuardedFile() {
    if (map_ != nullptr) munmap(map_, mapped_);
  }
  GuardedFile(const GuardedFile&) = delete;
  GuardedFile& operator=(const GuardedFile&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
  size_t mapped_ = 0;
  uint8_t* map_ = nullptr;
  uint8_t* data_ = nullptr;
};

// Stores `wild` and `calm` in turn at `at` until stopped, holding each for
// a while that varies, so that both a read and a read again soon after can
// see different values whatever the time between them.
class Flipper {
  // Time-stamp counter ticks, each a fraction of a nanosecond.
  static constexpr uint64_t kHolds[] = {0, 250, 1000, 4000};

 public:
  Flipper(uint8_t* at, unsigned bytes, uint32_t calm, uint32_t wild)
      : thread_([=, this] {
          auto put = [=](uint32_t v) {
            if (bytes == 1) {
              __atomic_store_n(at, static_cast<uint8_t>(v), __ATOMIC_RELAXED);
            } else {
              __atomic_store_n(reinterpret_cast<uint32_t*>(at), v, __ATOMIC_RELAXED);
            }
          };
          for (uint64_t n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
            put(n % 2 == 0 ? wild : calm);
            flips_.store(n + 1, std::memory_order_relaxed);
            const uint64_t until = __rdtsc() + kHolds[n / 2 % std::size(kHolds)];
            while (__rdtsc() < until) {
            }
          }
          put(calm);
        }) {}
  // Returns once the thread has flipped again since the last call: the
  // thread is running as the caller goes on.
  void await_flip() {
    const uint64_t seen = flips_.load(std::memory_order_relaxed);
    while (flips_.load(std::memory_order_relaxed) == seen) std::this_thread::yield();
  }
  ~Flipper() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> flips_{0};
  std::thread thread_;
};

// A VARCHAR column of `slots` strings of 16 bytes, every lane and the arena
// stored PLAIN: the lanes are read in place, straight from the file.
Bytes long_strings(uint32_t slots) {
  constexpr uint32_t kLength = 16;
  std::vector<TolvekStringSlot> s(slots);
  std::string arena;
  for (uint32_t i = 0; i < slots; ++i) {
    std::string value(kLength, static_cast<char>('a' + i % 26));
    s[i].length = kLength;
    s[i].prefix = tolvek_string_prefix(reinterpret_cast<const uint8_t*>(value.data()), kLength);
    s[i].offset = static_cast<uint32_t>(arena.size());
    arena += value;
  }
  ChunkRecord r;
  r.length = r.data_length = slots;
  r.vector_flags = SEL_IDENTITY;
  r.selection_kind = IDENTITY;
  r.slot_count = slots;
  r.arena_used = arena.size();
  std::vector<crafted::Section> sections;
  for (uint16_t k = 0; k < 4; ++k) {
    crafted::Section lane;
    lane.kind = static_cast<uint16_t>(kSlotLane0 + k);
    for (const TolvekStringSlot& slot : s) {
      uint32_t word;
      std::memcpy(&word, reinterpret_cast<const uint8_t*>(&slot) + 4 * k, 4);
      lane.stored.insert(lane.stored.end(), reinterpret_cast<uint8_t*>(&word),
                         reinterpret_cast<uint8_t*>(&word) + 4);
    }
    lane.encoded_bytes = lane.plain_bytes = lane.stored.size();
    sections.push_back(lane);
  }
  crafted::Section bytes;
  bytes.kind = kArena;
  bytes.stored.assign(arena.begin(), arena.end());
  bytes.encoded_bytes = bytes.plain_bytes = arena.size();
  sections.push_back(bytes);
  return crafted::one_chunk_file(footer_fixture::Column("s", VARCHAR), r, sections);
}

// The first column's section of `kind`.
SectionEntry section_entry(const Bytes& file, uint16_t kind) {
  FileReader reader;
  EXPECT_TRUE(open_reader(file.data(), file.size(), &reader).ok());
  for (const SectionEntry& e : reader.v3_state->nodes[0].sections) {
    if (e.kind == kind) return e;
  }
  ADD_FAILURE() << "no section of kind " << kind;
  return SectionEntry{};
}

uint64_t section_offset(const Bytes& file, uint16_t kind) { return section_entry(file, kind).offset; }

// Why an Ok batch must not be used: a string slot that leaves its arena or
// its slot list. Empty when there is none.
std::string misplaced_slot(const CxxMorsel& batch) {
  for (const CxxColumn& column : batch.columns) {
    const TolvekVector& v = column.view;
    const auto* h = static_cast<const TolvekStringBuffer*>(v.data);
    if (v.data_length > h->slot_count) return "data_length exceeds the slot count";
    for (uint64_t i = 0; i < h->slot_count; ++i) {
      const TolvekStringSlot& s = h->slots[i];
      if (s.length <= kStringInlineMax || h->payloads_elided) continue;
      if (h->arena == nullptr || uint64_t{s.offset} + s.length > h->arena_used) {
        return "slot " + std::to_string(i) + " spans [" + std::to_string(s.offset) + ", +" +
               std::to_string(s.length) + ") of a " + std::to_string(h->arena_used) +
               "-byte arena";
      }
    }
  }
  return "";
}

struct RaceCase {
  const char* name;
  Bytes file;
  uint16_t kind;     // the section the flipped bytes lie in
  uint64_t into;     // their place in it
  unsigned bytes;    // 1 or 4
  uint32_t calm;     // what the file holds
  uint32_t wild;     // what the other thread writes in turn
};

TEST(BufferRaceTest, FlippedWidthsAndOffsetsNeverLeaveTheBuffers) {
  constexpr uint32_t kOffsetSlot = 5;
  const RaceCase cases[] = {
      // Width 0 needs no body; width 32 would unpack 4 bytes a slot from
      // eight bytes of lane.
      {"bit-packed lane width", crafted::empty_string_slots(1 << 16), kSlotLane0,
       offsetof(BitPackHeader, width), 1, 0, 32},
      // An offset about 2 GiB past a 64 KiB arena.
      {"plain lane offset", long_strings(4096), kSlotLane3, 4 * kOffsetSlot, 4,
       16 * kOffsetSlot, 0x7FFFFFF0u},
  };
  constexpr int kReads = 1000;
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedFile file(c.file);
    ASSERT_NE(file.data(), nullptr);
    {
      CxxMorsel calm;
      ASSERT_TRUE(read_morsel(file.data(), file.size(), 0, ReadOptions{}, &calm).ok());
      ASSERT_EQ(misplaced_slot(calm), "");
    }
    uint8_t* at = file.data() + section_offset(c.file, c.kind) + c.into;
    {
      Flipper flipper(at, c.bytes, c.calm, c.wild);
      for (int i = 0; i < kReads; ++i) {
        flipper.await_flip();
        CxxMorsel batch;
        if (!read_morsel(file.data(), file.size(), 0, ReadOptions{}, &batch).ok()) continue;
        const std::string why = misplaced_slot(batch);
        ASSERT_EQ(why, "") << "read " << i << " returned Ok";
      }
    }
  }
}

// An INT64 column of `values` in one PLAIN section without a codec, which
// the reader copies out and checksums in the same pass.
Bytes plain_int64(const std::vector<int64_t>& values) {
  ChunkRecord r;
  r.length = r.data_length = static_cast<uint32_t>(values.size());
  r.vector_flags = SEL_IDENTITY;
  r.selection_kind = IDENTITY;
  crafted::Section data;
  data.stored = fixture::raw(values);
  data.encoded_bytes = data.plain_bytes = data.stored.size();
  return crafted::one_chunk_file(footer_fixture::Column("v", INT64), r, {data});
}

// The flipped byte lies in a section large enough to be copied past the
// caches, piece by piece: the bytes hashed must be the bytes copied, not the
// source read a second time.
TEST(BufferRaceTest, FlippedByteOfAChecksummedSectionIsNeverReturnedOk) {
  std::vector<int64_t> values(kStreamMinBytes / sizeof(int64_t) + 1000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i * 0x9E3779B97F4A7C15u);
  const Bytes bytes = plain_int64(values);
  GuardedFile file(bytes);
  ASSERT_NE(file.data(), nullptr);
  // Halfway into the section, far past the head the copy aligns.
  const uint64_t into = values.size() * sizeof(int64_t) / 2 + 1000;
  uint8_t* at = file.data() + section_offset(bytes, kData) + into;
  const uint8_t calm = *at;
  constexpr int kReads = 1000;
  int ok = 0;
  {
    Flipper flipper(at, 1, calm, calm ^ 0x5A);
    for (int i = 0; i < kReads; ++i) {
      flipper.await_flip();
      CxxMorsel batch;
      if (!read_morsel(file.data(), file.size(), 0, ReadOptions{}, &batch).ok()) continue;
      ++ok;
      const TolvekVector& v = batch.columns.at(0).view;
      ASSERT_EQ(v.data_length, values.size());
      ASSERT_EQ(std::memcmp(v.data, values.data(), values.size() * sizeof(int64_t)), 0)
          << "read " << i << " returned Ok with bytes the file does not hold";
    }
  }
  // A read that copies the byte while it holds the file's value passes: the
  // check above ran.
  EXPECT_GT(ok, 0);
}

// The read fuzz target's seeds of the same two shapes, as the writer makes
// them from rows: empty strings, whose lanes it bit-packs at width 0, and
// strings of 12 and 19 bytes, whose lane 3 it keeps PLAIN.
TEST(BufferRaceFixtures, WriterFilesOfTheTwoShapes) {
  std::vector<std::optional<std::string>> long_and_short;
  for (int i = 0; i < 64; ++i) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%019d", i);
    long_and_short.push_back(i % 2 == 0 ? std::string(12, '\xff') : std::string(digits));
  }
  struct Seed {
    const char* name;
    std::vector<std::optional<std::string>> rows;
    uint16_t lane;
    uint8_t encoding;
  };
  const Seed seeds[] = {
      {"race_packed_lane_width.vinlo", std::vector<std::optional<std::string>>(4096, std::string()),
       kSlotLane0, BITPACK},
      {"race_plain_lane_offset.vinlo", long_and_short, kSlotLane3, PLAIN},
  };
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    Bytes file;
    ASSERT_TRUE(write_morsel(builders::morsel({{"s", builders::strings(VARBINARY, seed.rows)}}), WriteOptions{},
                             &file)
                    .ok());
    const SectionEntry lane = section_entry(file, seed.lane);
    EXPECT_EQ(lane.encoding, seed.encoding);
    if (seed.encoding == BITPACK) {
      EXPECT_EQ(file.at(lane.offset + offsetof(BitPackHeader, width)), 0);
    }
    testing_support::keep_fixture(std::string("tests/fuzz/seeds/fuzz_read/") + seed.name, file);
  }
}

}  // namespace
