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
