#include "tolvek/runtime/mem_hooks.h"

#include <atomic>

namespace {
// Called from any thread, usually without the interpreter lock.
std::atomic<uint64_t> g_charged{0};
std::atomic<uint64_t> g_uncharged{0};
std::atomic<uint64_t> g_charge_calls{0};
std::atomic<uint64_t> g_uncharge_calls{0};
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void tolvek_mem_charge(uint64_t bytes) {
  g_charged.fetch_add(bytes, std::memory_order_relaxed);
  g_charge_calls.fetch_add(1, std::memory_order_relaxed);
}
__attribute__((visibility("default"))) void tolvek_mem_uncharge(uint64_t bytes) {
  g_uncharged.fetch_add(bytes, std::memory_order_relaxed);
  g_uncharge_calls.fetch_add(1, std::memory_order_relaxed);
}
uint64_t tolvek_runtime_charged_bytes() { return g_charged.load(); }
uint64_t tolvek_runtime_uncharged_bytes() { return g_uncharged.load(); }
uint64_t tolvek_runtime_charge_calls() { return g_charge_calls.load(); }
uint64_t tolvek_runtime_uncharge_calls() { return g_uncharge_calls.load(); }
void tolvek_runtime_reset_counters() {
  g_charged = 0;
  g_uncharged = 0;
  g_charge_calls = 0;
  g_uncharge_calls = 0;
}
}
