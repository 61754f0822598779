#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "kernels/int64_messages.h"
#include "kernels/kit.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/set_probe.h"

using namespace tolvek::ops;

TEST(SetProbe, AgreesWithTheSetItProbes) {
  std::mt19937_64 rng(5);
  for (uint64_t count : {0u, 1u, 11u, 12u, 13u, 100u, 1000u}) {
    KestrumSet set(count);
    std::vector<uint64_t> in;
    for (uint64_t i = 0; i < count; ++i) {
      in.push_back(rng());
      set.insert(in.back());
    }
    const SetProbe probe(set);
    for (uint64_t h : in) EXPECT_TRUE(probe.contains(h));
    for (int i = 0; i < 2000; ++i) {
      const uint64_t h = rng();
      EXPECT_EQ(probe.contains(h), set.contains(h));
    }
    // Same top 7 bits, different low bits: told apart by the full hash.
    if (!in.empty()) {
      EXPECT_EQ(probe.contains(in[0] ^ 1), set.contains(in[0] ^ 1));
    }
  }
}

TEST(SetProbe, ProbesThatWrapReadTheMirrorBytes) {
  KestrumSet set(16);
  // Hashes whose home is the last slot; the group read covers the mirror bytes.
  for (uint64_t k = 0; k < 10; ++k) set.insert((k << 57) | 15);
  const SetProbe probe(set);
  for (uint64_t k = 0; k < 10; ++k) EXPECT_TRUE(probe.contains((k << 57) | 15));
  EXPECT_FALSE(probe.contains((uint64_t{11} << 57) | 15));
}

TEST(SetProbe, BrokenSetsAreRefusedNotReadPastTheirEnd) {
  using int64_messages::kBrokenSet;
  {
    KestrumSet unsized;  // capacity 0
    kit::expect_throw<std::runtime_error>([&] { SetProbe p(unsized); }, kBrokenSet);
  }
  {
    KestrumSet short_ctrl(16);
    short_ctrl.ctrl.resize(16);  // no mirror bytes: a group read would pass the end
    kit::expect_throw<std::runtime_error>([&] { SetProbe p(short_ctrl); }, kBrokenSet);
  }
  {
    KestrumSet short_hashes(64);
    short_hashes.slot_hashes.resize(16);
    kit::expect_throw<std::runtime_error>([&] { SetProbe p(short_hashes); }, kBrokenSet);
  }
  {
    KestrumSet huge(16);
    huge.capacity = UINT64_MAX;  // capacity + 15 would wrap
    kit::expect_throw<std::runtime_error>([&] { SetProbe p(huge); }, kBrokenSet);
  }
  {
    // Every slot filled: a miss walks the whole table and is refused.
    KestrumSet full(16);
    for (auto& c : full.ctrl) c = 0x01;
    for (auto& h : full.slot_hashes) h = 0;
    const SetProbe probe(full);
    kit::expect_throw<std::runtime_error>([&] { (void)probe.contains(uint64_t{0x01} << 57); }, kBrokenSet);
  }
}

// The filtered probe answers and fails exactly as the probe: on sets the
// engine builds, on hand-made ones whose stored hashes sit where their probe
// cannot reach them or under another tag, and on sets with one empty slot or
// none, where a probe may fail and the filter must not hide that.
TEST(FilteredProbe, AnswersAndFailsAsTheProbe) {
  std::mt19937_64 rng(9);
  std::vector<KestrumSet> sets;
  for (uint64_t count : {1u, 16u, 1000u}) {
    KestrumSet s(count);
    for (uint64_t i = 0; i < count; ++i) s.insert(rng() % 4096 * 0x9E3779B97F4A7C15ULL);
    sets.push_back(s);
  }
  KestrumSet odd(16);
  for (uint64_t p = 0; p < 16; ++p) {
    const uint64_t h = (rng() << 8) | p;
    odd.slot_hashes[p] = h;
    // Half the slots full under their own tag, some under another, the rest empty.
    odd.ctrl[p] = p % 4 == 0 ? static_cast<uint8_t>(h >> 57)
                             : p % 4 == 1 ? static_cast<uint8_t>((h >> 57) ^ 1) : KestrumSet::kEmpty;
  }
  for (uint64_t p = 0; p < 15; ++p) odd.ctrl[16 + p] = odd.ctrl[p];
  sets.push_back(odd);
  for (uint64_t empties : {0u, 1u, 2u}) {
    KestrumSet nearly_full(16);
    for (uint64_t p = 0; p < 16; ++p) {
      nearly_full.slot_hashes[p] = (static_cast<uint64_t>(p) << 57) | p;
      nearly_full.ctrl[p] = p < empties ? KestrumSet::kEmpty : static_cast<uint8_t>(p);
    }
    for (uint64_t p = 0; p < 15; ++p) nearly_full.ctrl[16 + p] = nearly_full.ctrl[p];
    sets.push_back(nearly_full);
  }
  for (size_t k = 0; k < sets.size(); ++k) {
    SCOPED_TRACE(k);
    const KestrumSet& set = sets[k];
    std::vector<uint64_t> asked;
    for (uint64_t p = 0; p < set.capacity; ++p)
      if (set.ctrl[p] != KestrumSet::kEmpty) asked.push_back(set.slot_hashes[p]);
    for (int i = 0; i < 3000; ++i) asked.push_back(i % 2 ? rng() : rng() % 4096 * 0x9E3779B97F4A7C15ULL);
    const SetProbe probe(set);
    for (uint64_t rows : {uint64_t{1}, uint64_t{1} << 20}) {
      const FilteredProbe filtered(set, rows);
      for (uint64_t h : asked) {
        bool want = false, want_throw = false;
        try {
          want = probe.contains(h);
        } catch (const std::runtime_error&) {
          want_throw = true;
        }
        if (want_throw) {
          kit::expect_throw<std::runtime_error>([&] { (void)filtered.contains(h); }, int64_messages::kBrokenSet);
        } else {
          ASSERT_EQ(filtered.contains(h), want) << std::hex << h;
        }
      }
    }
  }
}
