// Exact arithmetic of the uint8, uint16 and uint32 rows. Results widen to the
// next unsigned type, so a column sum or product always fits; what can fail is
// a difference below zero, a zero divisor, or a result with the signed int64
// scalar that leaves the result type (below zero included). Every row is
// computed, null rows too, while a flag notes any failing row; only when it is
// set are the rows scanned for the first failing row valid on every side.
// Divisions test the divisor before dividing on every computed row: x86 traps
// on a zero divisor.
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tolvek/kernels/arith_failure.h"
#include "tolvek/kernels/kernel_results.h"
#include "tolvek/kernels/unsigned_kernels.h"

namespace tolvek::ops {
namespace {

inline bool row_valid(const uint8_t* validity, uint32_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1) != 0;
}

// The result type of each element width.
template <class T> struct Widen;
template <> struct Widen<uint8_t> { using type = uint16_t; static constexpr uint32_t kType = UINT16; };
template <> struct Widen<uint16_t> { using type = uint32_t; static constexpr uint32_t kType = UINT32; };
template <> struct Widen<uint32_t> { using type = uint64_t; static constexpr uint32_t kType = UINT64; };

template <class R>
constexpr unsigned long kBits = sizeof(R) * 8;

template <class R>
std::string width_word() { return "UINT" + std::to_string(kBits<R>); }

// The one-operand validity: null, or the input's first ceil(n / 8) bytes
// unchanged in a buffer of at least one byte, kept even when all valid.
uint8_t* copy_validity(const uint8_t* validity, uint32_t n) {
  if (validity == nullptr) return nullptr;
  const uint64_t bytes = bitmap_bytes(n);
  uint8_t* out = static_cast<uint8_t*>(kernel_alloc(bytes == 0 ? 1 : bytes));
  if (bytes > 0) std::memcpy(out, validity, bytes);
  else out[0] = 0;
  return out;
}

// Whether any of rows 0 .. n - 1 is valid.
bool any_row_valid(const uint8_t* validity, uint32_t n) {
  if (n == 0) return false;
  if (validity == nullptr) return true;
  const uint64_t whole = n / 8;
  for (uint64_t j = 0; j < whole; ++j)
    if (validity[j] != 0) return true;
  return (n & 7) != 0 && (validity[whole] & tail_mask(n)) != 0;
}

enum class Arith { kAdd, kSub, kMul, kDiv, kMod };

constexpr const char* mismatch_message(Arith op) {
  switch (op) {
    case Arith::kAdd: return "fixed_int_add: length mismatch";
    case Arith::kSub: return "fixed_int_sub: length mismatch";
    case Arith::kMul: return "fixed_int_mul: length mismatch";
    case Arith::kDiv: return "fixed_int_div: length mismatch";
    case Arith::kMod: return "fixed_int_mod: length mismatch";
  }
  return "";
}
constexpr const char* op_word(Arith op) {
  switch (op) {
    case Arith::kAdd: return "addition";
    case Arith::kSub: return "subtraction";
    case Arith::kMul: return "multiplication";
    case Arith::kDiv: return "division";
    case Arith::kMod: return "modulo";
  }
  return "";
}

// ---------------------------------------------------------------- two columns

// Row i's physical index, in place or through a selection.
struct IdentityRows {
  uint32_t operator()(uint32_t i) const { return i; }
};
struct SelectedRows {
  const uint32_t* sel;
  uint32_t operator()(uint32_t i) const { return sel[i]; }
};

// Every row's stored value; returns whether any row failed.
template <Arith kOp, class T, class AR, class BR>
bool vector_rows(const T* ad, const T* bd, AR ar, BR br, typename Widen<T>::type* o, uint32_t n) {
  using R = typename Widen<T>::type;
  bool flagged = false;
  for (uint32_t i = 0; i < n; ++i) {
    const R x = ad[ar(i)];
    const R y = bd[br(i)];
    if constexpr (kOp == Arith::kAdd) {
      o[i] = static_cast<R>(x + y);
    } else if constexpr (kOp == Arith::kMul) {
      o[i] = static_cast<R>(x * y);
    } else if constexpr (kOp == Arith::kSub) {
      flagged |= x < y;
      o[i] = static_cast<R>(x - y);
    } else {
      flagged |= y == 0;
      const R safe = y == 0 ? R{1} : y;
      const R q = kOp == Arith::kDiv ? static_cast<R>(x / safe) : static_cast<R>(x % safe);
      o[i] = y == 0 ? R{0} : q;
    }
  }
  return flagged;
}

template <Arith kOp, class T>
VecResult vector_op(const TolvekVector& a, const TolvekVector& b) {
  using R = typename Widen<T>::type;
  if (a.length != b.length) throw std::invalid_argument(mismatch_message(kOp));
  const uint32_t n = a.length;
  KernelBuf<R> out = kernel_buf<R>(n == 0 ? 1 : n);
  const T* ad = static_cast<const T*>(a.data);
  const T* bd = static_cast<const T*>(b.data);
  const uint32_t* as = a.selection;
  const uint32_t* bs = b.selection;
  R* o = out.get();
  bool flagged = false;
  // Both sides dense: read the values in place, so the loop vectorises.
  if ((a.flags & SEL_IDENTITY) && (b.flags & SEL_IDENTITY)) {
    flagged = vector_rows<kOp, T>(ad, bd, IdentityRows{}, IdentityRows{}, o, n);
  } else {
    flagged = vector_rows<kOp, T>(ad, bd, SelectedRows{as}, SelectedRows{bs}, o, n);
  }
  if (flagged) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!row_valid(a.validity, i) || !row_valid(b.validity, i)) continue;
      const T x = ad[as[i]];
      const T y = bd[bs[i]];
      if constexpr (kOp == Arith::kSub) {
        if (x < y) u64c_throw<U64OvfSub>(out.release(), kBits<R>);
      } else if constexpr (kOp == Arith::kDiv) {
        if (y == 0) u64c_throw<U64OvfDiv>(out.release(), kBits<R>);
      } else if constexpr (kOp == Arith::kMod) {
        if (y == 0) u64c_throw<U64OvfMod>(out.release(), kBits<R>);
      }
    }
  }
  uint8_t* validity = fi_combine_validity(a.validity, b.validity, n);
  return dense_result(out.release(), validity, n, Widen<T>::kType);
}

// ---------------------------------------------------------------- column and scalar

// The exact result of x OP s for add, sub and mul: x < 2^32 and |s| <= 2^63,
// so 128 bits hold every case.
template <Arith kOp>
inline __int128 exact(uint64_t x, int64_t s) {
  const __int128 wx = static_cast<__int128>(x);
  if constexpr (kOp == Arith::kAdd) return wx + s;
  else if constexpr (kOp == Arith::kSub) return wx - s;
  else return wx * s;
}

template <Arith kOp, class T>
VecResult scalar_op(const TolvekVector& v, int64_t s) {
  using R = typename Widen<T>::type;
  constexpr __int128 kMax = static_cast<__int128>(static_cast<R>(~R{0}));
  const uint32_t n = v.length;
  KernelBuf<R> out = kernel_buf<R>(n == 0 ? 1 : n);
  const T* d = static_cast<const T*>(v.data);
  const uint32_t* sel = v.selection;
  R* o = out.get();

  if constexpr (kOp == Arith::kDiv || kOp == Arith::kMod) {
    if (n > 0) {
      if (s == 0) {
        std::memset(o, 0, static_cast<uint64_t>(n) * sizeof(R));
        if (any_row_valid(v.validity, n)) {
          u64c_throw<std::conditional_t<kOp == Arith::kDiv, U64OvfDiv, U64OvfMod>>(out.release(), kBits<R>);
        }
      } else {
        // The divisor is not 0 and the dividend is never negative, so no
        // quotient traps (INT64_MIN / -1 needs a negative dividend).
        bool flagged = false;
        for (uint32_t i = 0; i < n; ++i) {
          const int64_t x = static_cast<int64_t>(d[sel[i]]);
          if constexpr (kOp == Arith::kDiv) {
            const int64_t q = x / s;
            flagged |= q < 0;
            o[i] = static_cast<R>(q);
          } else {
            o[i] = static_cast<R>(x % s);
          }
        }
        if (flagged) {
          for (uint32_t i = 0; i < n; ++i) {
            if (row_valid(v.validity, i) && static_cast<int64_t>(d[sel[i]]) / s < 0) {
              out.reset();
              throw std::overflow_error(arith_overflow_message(width_word<R>(), op_word(kOp), true));
            }
          }
        }
      }
    }
  } else {
    bool flagged = false;
    for (uint32_t i = 0; i < n; ++i) {
      const __int128 r = exact<kOp>(d[sel[i]], s);
      flagged |= (r < 0) | (r > kMax);
      o[i] = static_cast<R>(r);
    }
    if (flagged) {
      for (uint32_t i = 0; i < n; ++i) {
        if (!row_valid(v.validity, i)) continue;
        const __int128 r = exact<kOp>(d[sel[i]], s);
        if (r < 0 || r > kMax) {
          out.reset();
          throw std::overflow_error(arith_overflow_message(width_word<R>(), op_word(kOp), true));
        }
      }
    }
  }
  uint8_t* validity = copy_validity(v.validity, n);
  return dense_result(out.release(), validity, n, Widen<T>::kType);
}

}  // namespace

#define TOLVEK_UNSIGNED_ARITH(prefix, T)                                                                          \
  VecResult prefix##_add(const TolvekVector& a, const TolvekVector& b) { return vector_op<Arith::kAdd, T>(a, b); } \
  VecResult prefix##_sub(const TolvekVector& a, const TolvekVector& b) { return vector_op<Arith::kSub, T>(a, b); } \
  VecResult prefix##_mul(const TolvekVector& a, const TolvekVector& b) { return vector_op<Arith::kMul, T>(a, b); } \
  VecResult prefix##_div(const TolvekVector& a, const TolvekVector& b) { return vector_op<Arith::kDiv, T>(a, b); } \
  VecResult prefix##_mod(const TolvekVector& a, const TolvekVector& b) { return vector_op<Arith::kMod, T>(a, b); } \
  VecResult prefix##_add_scalar(const TolvekVector& v, int64_t s) { return scalar_op<Arith::kAdd, T>(v, s); }      \
  VecResult prefix##_sub_scalar(const TolvekVector& v, int64_t s) { return scalar_op<Arith::kSub, T>(v, s); }      \
  VecResult prefix##_mul_scalar(const TolvekVector& v, int64_t s) { return scalar_op<Arith::kMul, T>(v, s); }      \
  VecResult prefix##_div_scalar(const TolvekVector& v, int64_t s) { return scalar_op<Arith::kDiv, T>(v, s); }      \
  VecResult prefix##_mod_scalar(const TolvekVector& v, int64_t s) { return scalar_op<Arith::kMod, T>(v, s); }

TOLVEK_UNSIGNED_ARITH(u8, uint8_t)
TOLVEK_UNSIGNED_ARITH(u16, uint16_t)
TOLVEK_UNSIGNED_ARITH(u32, uint32_t)

#undef TOLVEK_UNSIGNED_ARITH

}  // namespace tolvek::ops
