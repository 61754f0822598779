// Process-wide read-only selection and validity buffers shared by every
// dense and constant vector. They grow by doubling and are never freed, so every
// pointer handed out stays valid, with its contents, for the life of the process.
#pragma once
#include <cstdint>

// Four zero bytes: what every getter returns for n = 0.
extern const uint32_t g_sel_sentinel;

// The most rows for which a reader hands out the shared selections: they are
// never freed, so a longer column read from a file gets a selection of its own
// rather than growing a process-wide buffer on the file's word.
inline constexpr uint32_t kTolvekSharedSelectionFileRows = uint32_t{1} << 20;

extern "C" {
// At least n u32 entries, entry i = i. Never null.
const uint32_t* tolvek_identity_sel(uint32_t n);
// At least n u32 zeros. Never null.
const uint32_t* tolvek_zero_sel(uint32_t n);
// At least ceil(n / 8) zero bytes rounded up to a multiple of 8. Never null.
const uint8_t* tolvek_zero_validity(uint32_t n);
}

namespace tolvek {
// Whether `sel` is the shared identity selection's current buffer. Entry i of
// that buffer is i, so a vector whose selection it is reads row i at data[i]
// whatever its flags say: a kernel whose rule goes through the selection may
// then read the values in place. A buffer outgrown since does not count.
// Never allocates, unlike asking tolvek_identity_sel for a length.
bool is_shared_identity_sel(const uint32_t* sel);

// The shared buffers, as bits of reserve_shared_buffers' `which`.
inline constexpr unsigned kSharedIdentitySel = 1;
inline constexpr unsigned kSharedZeroSel = 2;
inline constexpr unsigned kSharedZeroValidity = 4;

// Grows each shared buffer named in `which` so that its getter serves n rows
// without growing, and says whether it could. The getters end the process when
// a buffer cannot grow, since their callers never check; a caller that can
// refuse a length (a binding that raises an error) reserves first, before it
// builds anything that takes a shared buffer. On false the buffer that could
// not grow is as it was; those grown before it stay grown. When the buffers
// are already large enough this costs one atomic load per buffer.
bool reserve_shared_buffers(uint32_t n, unsigned which);
}  // namespace tolvek

namespace tolvek::detail {
inline constexpr uint64_t kSentinelInitialCount = 1024;
// The new entry count for a shared buffer of `current` entries (0 when empty)
// that must hold `need`: 1024 x 2^k, the first such count at least `need`.
// Kept in 64 bits so that every u32 request is reachable.
uint64_t sentinel_grown_count(uint64_t current, uint64_t need);
}  // namespace tolvek::detail
