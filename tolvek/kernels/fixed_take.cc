// The fixed-width members of take, slice and materialisation: one instantiation
// of the templates of fixed_take_impl.h per row family.
#include "tolvek/kernels/fixed_take_impl.h"

#include "tolvek/kernels/fixed_take_kernels.h"

namespace tolvek::ops {
namespace {
using fixed_layout::Bytes16;
using fixed_layout::kCarryInputType;
using fixed_layout::Layout;

// Each of these Layouts names its result type and keeps the defaults. Take may keep a
// dictionary-like input in dictionary form. Take drops a taken-row bitmap whose rows are all
// valid. Materialising zero rows still gives a one-byte validity when the input has one.
constexpr Layout kI8{INT8}, kI16{INT16}, kI32{INT32}, kF32{FLOAT32}, kF64{FLOAT64};
constexpr Layout kU8{UINT8}, kU16{UINT16}, kU32{UINT32}, kU64{UINT64};
// The 16-byte rows hand on the input's own type. Because dictionary_take is false, take always
// builds a dense result for them.
constexpr Layout kI128{kCarryInputType, /*dictionary_take=*/false};
}  // namespace

// The macro defines prefix_take, prefix_slice and prefix_materialize, and each forwards to the
// fixed_layout template of that name for storage T and the given Layout.
#define TOLVEK_FIXED_LAYOUT_DEFINE(prefix, T, layout)                                 \
  VecResult prefix##_take(const TolvekVector& v, const int32_t* indices, uint32_t n) { \
    return fixed_layout::take<T, layout>(v, indices, n);                              \
  }                                                                                   \
  VecResult prefix##_slice(const TolvekVector& v, uint32_t offset, uint32_t count) {   \
    return fixed_layout::slice<T, layout>(v, offset, count);                          \
  }                                                                                   \
  VecResult prefix##_materialize(const TolvekVector& v) { return fixed_layout::materialize<T, layout>(v); }

// Signed and unsigned rows of one width share a storage type and differ only in the result type
// their Layout names. FLOAT32 and FLOAT64 reuse the 32- and 64-bit storage because elements are
// moved as bits.
TOLVEK_FIXED_LAYOUT_DEFINE(i8, uint8_t, kI8)
TOLVEK_FIXED_LAYOUT_DEFINE(i16, uint16_t, kI16)
TOLVEK_FIXED_LAYOUT_DEFINE(i32, uint32_t, kI32)
TOLVEK_FIXED_LAYOUT_DEFINE(f32, uint32_t, kF32)
TOLVEK_FIXED_LAYOUT_DEFINE(f64, uint64_t, kF64)
TOLVEK_FIXED_LAYOUT_DEFINE(u8, uint8_t, kU8)
TOLVEK_FIXED_LAYOUT_DEFINE(u16, uint16_t, kU16)
TOLVEK_FIXED_LAYOUT_DEFINE(u32, uint32_t, kU32)
TOLVEK_FIXED_LAYOUT_DEFINE(u64, uint64_t, kU64)
TOLVEK_FIXED_LAYOUT_DEFINE(i128, Bytes16, kI128)

#undef TOLVEK_FIXED_LAYOUT_DEFINE

}  // namespace tolvek::ops
