// The string rows of the kernel table.
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/string_kernels.h"

namespace tolvek::ops {

void register_string_kernels(OpsTable& t) {
  for (uint32_t type : {VARCHAR, STRING_ALIAS_63, VARBINARY, STRING_ALIAS_65}) {
    OpsRow& r = t.rows[type];
    r.take = str_take;
    r.slice = str_slice;
    r.materialize = str_materialize;
    r.dictionary_encode = str_dictionary_encode;
    r.compare_vector = str_compare_vector;
    r.in_list = str_in_list;
    r.compare_scalar_str = str_compare_scalar;
    r.ordinalize = ordinalize_string;
  }
  // The range predicate is a text operation: the binary rows leave it empty.
  for (uint32_t type : {VARCHAR, STRING_ALIAS_63}) t.rows[type].between_str = str_between;
}

}  // namespace tolvek::ops
