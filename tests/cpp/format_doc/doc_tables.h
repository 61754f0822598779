// The byte-fixing tables of FORMAT.md, as the document's first section
// describes them: record tables, value tables and constant tables, each under
// a heading of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vinlo::format_doc {

enum class TableKind { Record, Values, Constants };

struct DocRow {
  int line = 0;                    // 1-based line in the document
  std::vector<std::string> cells;  // trimmed, surrounding backticks removed
};

struct DocTable {
  TableKind kind = TableKind::Record;
  std::string name;       // the record or value set; empty for constants
  std::string qualifier;  // a record's byte count, a value set's type
  int line = 0;           // the heading's line
  std::vector<DocRow> rows;  // data rows: header and separator left out
};

// Every table under a "#### Record", "#### Values of" or "#### Constants"
// heading. A heading without a well-formed table after it is a problem.
std::vector<DocTable> parse_doc_tables(const std::string& markdown,
                                       std::vector<std::string>* problems);

// A table number: decimal or 0x hexadecimal, nothing else.
std::optional<uint64_t> parse_doc_number(const std::string& cell);

}  // namespace vinlo::format_doc
