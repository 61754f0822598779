// The int64 row's kernels (also serving rows 5, 40 and 42 through the shared
// rows), the boolean row's scalar comparison and ordinal keys, and the null
// row's ordinal keys. Reached through the kernel table; declared here for the
// table's registration and for tests.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/vec_result.h"

struct OpsTable;

namespace tolvek::ops {

// Aggregates over the valid rows; the return value is the number of valid rows.
uint32_t i64_sum(const TolvekVector& v, int64_t* out);
uint32_t i64_min(const TolvekVector& v, int64_t* out);
uint32_t i64_max(const TolvekVector& v, int64_t* out);

// Exact arithmetic: a failing row valid on every side throws (arith_failure.h).
VecResult i64_add(const TolvekVector& a, const TolvekVector& b);
VecResult i64_sub(const TolvekVector& a, const TolvekVector& b);
VecResult i64_mul(const TolvekVector& a, const TolvekVector& b);
VecResult i64_div(const TolvekVector& a, const TolvekVector& b);
VecResult i64_mod(const TolvekVector& a, const TolvekVector& b);
VecResult i64_add_scalar(const TolvekVector& v, int64_t s);
VecResult i64_sub_scalar(const TolvekVector& v, int64_t s);
VecResult i64_mul_scalar(const TolvekVector& v, int64_t s);
VecResult i64_div_scalar(const TolvekVector& v, int64_t s);
VecResult i64_mod_scalar(const TolvekVector& v, int64_t s);
VecResult i64_neg(const TolvekVector& v);

// Reshaping.
VecResult i64_take(const TolvekVector& v, const int32_t* indices, uint32_t n);
VecResult i64_slice(const TolvekVector& v, uint32_t offset, uint32_t n);
VecResult i64_materialize(const TolvekVector& v);
VecResult i64_dictionary_encode(const TolvekVector& v);

// Predicates: boolean comparison results (compare_results.h).
VecResult i64_compare_scalar(const TolvekVector& v, int64_t scalar, int op);
template <class Op>
VecResult compare_scalar_impl(const TolvekVector& v, int64_t scalar);
VecResult i64_compare_vector(const TolvekVector& a, const TolvekVector& b, int op);
void cmp_dict_cross_scatter(const uint8_t* table, uint32_t stride, const uint32_t* left_codes,
                            const uint32_t* right_codes, const uint8_t* validity, uint8_t* out, uint32_t n);
VecResult i64_between(const TolvekVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);
VecResult i64_in_list(const TolvekVector& v, const sylvarn::kestrum::KestrumSet& set);

// The boolean row.
VecResult bool_compare_scalar(const TolvekVector& v, int64_t scalar, int op);
void ordinalize_bool(const TolvekVector& v, int64_t* out, uint32_t n);
// The null row.
void ordinalize_null(const TolvekVector& v, int64_t* out, uint32_t n);

// Enters the slots of rows 4, 50 and 101 that these kernels fill.
void register_int64_kernels(OpsTable& t);

}  // namespace tolvek::ops
