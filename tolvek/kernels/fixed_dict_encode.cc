// The fixed-width members of dictionary encoding: one instantiation of the
// template of fixed_dict_impl.h per row family, keyed by the element's bits.
#include "tolvek/kernels/fixed_dict_impl.h"

#include "tolvek/kernels/fixed_take_kernels.h"

namespace tolvek::ops {
namespace {
using fixed_layout::Bytes16;
using fixed_layout::Layout;
}  // namespace

// Each function here passes dictionary_encode two things: a storage type, which sets only the
// element's width, and a Layout, which sets the result type. INT8 and UINT8 are stored as uint8_t,
// so they get the direct 256-entry DistinctCodes table rather than the hashed one.
VecResult i8_dictionary_encode(const TolvekVector& v) {
  return fixed_layout::dictionary_encode<uint8_t, Layout{INT8}>(v);
}
VecResult i16_dictionary_encode(const TolvekVector& v) {
  return fixed_layout::dictionary_encode<uint16_t, Layout{INT16}>(v);
}
VecResult i32_dictionary_encode(const TolvekVector& v) {
  return fixed_layout::dictionary_encode<uint32_t, Layout{INT32}>(v);
}
// The float rows use unsigned storage of their width, and their Layout type makes DistinctCodes
// treat the keys as float bits. So +0.0 and -0.0 get two codes.
VecResult f32_dictionary_encode(const TolvekVector& v) {
  return fixed_layout::dictionary_encode<uint32_t, Layout{FLOAT32}>(v);
}
VecResult f64_dictionary_encode(const TolvekVector& v) {
  return fixed_layout::dictionary_encode<uint64_t, Layout{FLOAT64}>(v);
}
VecResult u8_dictionary_encode(const TolvekVector& v) {
  return fixed_layout::dictionary_encode<uint8_t, Layout{UINT8}>(v);
}
VecResult u16_dictionary_encode(const TolvekVector& v) {
  return fixed_layout::dictionary_encode<uint16_t, Layout{UINT16}>(v);
}
VecResult u32_dictionary_encode(const TolvekVector& v) {
  return fixed_layout::dictionary_encode<uint32_t, Layout{UINT32}>(v);
}
VecResult u64_dictionary_encode(const TolvekVector& v) {
  return fixed_layout::dictionary_encode<uint64_t, Layout{UINT64}>(v);
}
// kCarryInputType hands on the input vector's own type, so this one function serves every 16-byte
// row family. Its keys hash by folding the multiplied hi word into lo.
VecResult i128_dictionary_encode(const TolvekVector& v) {
  return fixed_layout::dictionary_encode<Bytes16, Layout{fixed_layout::kCarryInputType}>(v);
}

}  // namespace tolvek::ops
