/*
 * Splits a Markdown text into lines, finds each level-four heading that names a record, a value
 * set or constants, and collects the pipe table under it as rows of cells. Each cell is trimmed
 * and loses one pair of surrounding backticks, so `name` and name read the same. A problem is
 * appended to the caller's vector and the parse goes on, so one call reports every malformed
 * table. parse_doc_number is applied by callers only to the cells that should hold numbers.
 */
#include "format_doc/doc_tables.h"

#include <regex>
#include <sstream>

namespace vinlo::format_doc {
namespace {

// Only spaces and tabs count as blank; an all-blank string gives an empty string.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Removes one pair only, and only when both ends are backticks; a lone "`" has size 1 and stays.
std::string strip_backticks(const std::string& s) {
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') return s.substr(1, s.size() - 2);
  return s;
}

// "| a | `b` | c |" -> {"a", "b", "c"}.
std::vector<std::string> split_row(const std::string& line) {
  std::vector<std::string> cells;
  std::string body = trim(line);
  // Dropping the leading pipe keeps getline from yielding an empty first cell; an empty cell
  // between two pipes, as in "a||b", stays an empty string.
  if (!body.empty() && body.front() == '|') body.erase(0, 1);
  if (!body.empty() && body.back() == '|') body.pop_back();
  std::stringstream in(body);
  std::string cell;
  while (std::getline(in, cell, '|')) cells.push_back(strip_backticks(trim(cell)));
  return cells;
}

bool is_table_line(const std::string& line) { return !line.empty() && line.front() == '|'; }

// A separator row has every cell non-empty and made only of dashes and colons, e.g. "---" or
// ":--:"; a row with no cells is not one.
bool is_separator(const std::vector<std::string>& cells) {
  if (cells.empty()) return false;
  for (const std::string& c : cells) {
    if (c.empty() || c.find_first_not_of("-:") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

// "0x" needs at least one digit after it; "0x" alone is read as decimal and fails on the 'x'. The
// 16-digit cap keeps stoull in range: 16 hex digits fill 64 bits, and 16 decimal digits stay below
// 2^64. Signs, spaces and separators are refused. Example: "0x102" gives 258, the same as "258".
std::optional<uint64_t> parse_doc_number(const std::string& cell) {
  const bool hex = cell.size() > 2 && cell[0] == '0' && (cell[1] == 'x' || cell[1] == 'X');
  const std::string digits = hex ? cell.substr(2) : cell;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.size() > 16 || digits.find_first_not_of(allowed) != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(digits, nullptr, hex ? 16 : 10);
}

std::vector<DocTable> parse_doc_tables(const std::string& markdown,
                                       std::vector<std::string>* problems) {
  // Each heading must match its whole line: "#### Record `SortKey` (8 bytes)" gives name SortKey
  // and qualifier "8". A heading that does not match is ordinary text, and its table is never
  // read.
  static const std::regex record(R"(^#### Record `([^`]+)` \((\d+) bytes\)$)");
  static const std::regex values(R"(^#### Values of `([^`]+)` \((\w+)\)$)");
  static const std::regex constants(R"(^#### Constants$)");

  std::vector<std::string> lines;
  {
    std::stringstream in(markdown);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }

  std::vector<DocTable> tables;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    DocTable table;
    if (std::regex_match(lines[i], m, record)) {
      table.kind = TableKind::Record;
    } else if (std::regex_match(lines[i], m, values)) {
      table.kind = TableKind::Values;
    } else if (std::regex_match(lines[i], m, constants)) {
      table.kind = TableKind::Constants;
    } else {
      continue;
    }
    // The Constants heading has no groups, so m.size() is 1 and name and qualifier stay empty.
    if (m.size() > 2) {
      table.name = m[1];
      table.qualifier = m[2];
    }
    table.line = static_cast<int>(i) + 1;
    const std::string where = "line " + std::to_string(table.line) + " (" + lines[i] + ")";

    // Prose may stand between the heading and its table, but no other heading.
    size_t j = i + 1;
    while (j < lines.size() && !is_table_line(lines[j]) && lines[j].rfind("#", 0) != 0) ++j;
    // A table is found only if a header line and a separator row both follow; another heading or
    // the end of the document before them is reported.
    if (j + 1 >= lines.size() || !is_table_line(lines[j]) || !is_separator(split_row(lines[j + 1]))) {
      problems->push_back(where + ": no table with a header and a separator row follows");
      continue;
    }
    const size_t columns = split_row(lines[j]).size();
    // Rows run until the first line that does not start with '|', so a blank line ends the table.
    // A row with the wrong cell count is reported but still kept, so the comparisons see it too.
    for (size_t k = j + 2; k < lines.size() && is_table_line(lines[k]); ++k) {
      DocRow row{static_cast<int>(k) + 1, split_row(lines[k])};
      if (row.cells.size() != columns) {
        problems->push_back("line " + std::to_string(row.line) + ": " +
                            std::to_string(row.cells.size()) + " cells in a table of " +
                            std::to_string(columns) + " columns");
      }
      table.rows.push_back(std::move(row));
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

}  // namespace vinlo::format_doc
