#include "tolvek/runtime/mem_hooks.h"

#include <atomic>

namespace {
// Called from any thread, usually without the interpreter lock.
std::atomic<uint64_t> g_charged{0};
std::atomic<uint64_t> g_uncharged{0};
std::atomic<uint64_t> g_charge_calls{0};
std::atomic<uint64_t> g_uncharge_calls{0};
// Held now (charges less uncharges, which may briefly run ahead of the
// charges they undo on another thread) and its high-water mark.
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void tolvek_mem_charge(uint64_t bytes) {
  g_charged.fetch_add(bytes, std::memory_order_relaxed);
  g_charge_calls.fetch_add(1, std::memory_order_relaxed);
  const int64_t held = g_held.fetch_add(static_cast<int64_t>(bytes)) + static_cast<int64_t>(bytes);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
}
__attribute__((visibility("default"))) void tolvek_mem_uncharge(uint64_t bytes) {
  g_uncharged.fetch_add(bytes, std::memory_order_relaxed);
  g_uncharge_calls.fetch_add(1, std::memory_order_relaxed);
  g_held.fetch_sub(static_cast<int64_t>(bytes));
}
uint64_t tolvek_runtime_charged_bytes() { return g_charged.load(); }
uint64_t tolvek_runtime_uncharged_bytes() { return g_uncharged.load(); }
uint64_t tolvek_runtime_charge_calls() { return g_charge_calls.load(); }
uint64_t tolvek_runtime_uncharge_calls() { return g_uncharge_calls.load(); }
uint64_t tolvek_runtime_peak_bytes() {
  const int64_t peak = g_peak.load();
  return peak > 0 ? static_cast<uint64_t>(peak) : 0;
}
void tolvek_runtime_reset_peak() { g_peak = g_held.load(); }
void tolvek_runtime_reset_counters() {
  g_charged = 0;
  g_uncharged = 0;
  g_charge_calls = 0;
  g_uncharge_calls = 0;
}
}
