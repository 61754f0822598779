// What the code says about the bytes FORMAT.md fixes: every file record with
// its fields (offset, type), the value sets of the format's enums and flag
// bytes, and the format's constants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vinlo::format_doc {

struct CodeField {
  std::string name;
  uint64_t offset = 0;
  uint64_t bytes = 0;
  std::string type;  // "u32", "i64", "u8[16]", ... as the document writes it
};

struct CodeRecord {
  std::string name;  // as the document names it, e.g. "v2::RowGroupEntry"
  uint64_t bytes = 0;
  std::vector<CodeField> fields;
};

struct CodeValue {
  std::string name;
  uint64_t value = 0;
};

struct CodeValueSet {
  std::string name;
  std::string type;
  std::vector<CodeValue> values;
};

struct CodeTables {
  std::vector<CodeRecord> records;
  std::vector<CodeValueSet> value_sets;
  std::vector<CodeValue> constants;
};

const CodeTables& code_tables();

}  // namespace vinlo::format_doc
