// FORMAT.md is the format's description for people writing other readers;
// its record, value and constant tables must say what the code does. Every
// such table is compared with the code, and every record, value set and
// constant the code registers must have its table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "format_doc/code_tables.h"
#include "format_doc/doc_tables.h"

namespace vinlo::format_doc {
namespace {

// VINLO_SOURCE_DIR must be defined by the build. A missing file gives an empty string, which the
// tests check with an assertion.
std::string read_format_doc() {
  std::ifstream in(std::string(VINLO_SOURCE_DIR) + "/FORMAT.md", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Prefixes use the parser's 1-based line numbers of a row or a heading.
std::string at(const DocRow& row) { return "line " + std::to_string(row.line) + ": "; }
std::string at(const DocTable& table) { return "line " + std::to_string(table.line) + ": "; }

void compare_record(const DocTable& doc, const CodeRecord& code, std::vector<std::string>* problems) {
  // The size is compared as text: the qualifier holds the digits the heading gave, so "08" would
  // not match 8.
  if (doc.qualifier != std::to_string(code.bytes)) {
    problems->push_back(at(doc) + "record " + code.name + " is " + doc.qualifier +
                        " bytes in the document, " + std::to_string(code.bytes) + " in the code");
  }
  if (doc.rows.size() != code.fields.size()) {
    problems->push_back(at(doc) + "record " + code.name + " lists " + std::to_string(doc.rows.size()) +
                        " fields, the code has " + std::to_string(code.fields.size()));
  }
  // Fields are matched by position, so the document must list them in the code's order. After a
  // count mismatch the shared prefix is still compared, and a dropped row also shows every later
  // row as shifted.
  for (size_t i = 0; i < doc.rows.size() && i < code.fields.size(); ++i) {
    const DocRow& row = doc.rows[i];
    const CodeField& field = code.fields[i];
    // For offset 56, type u64 and name data_region_bytes this is "56 u64 data_region_bytes"; cells
    // past the third are ignored.
    const std::string want = std::to_string(field.offset) + " " + field.type + " " + field.name;
    const std::string got = row.cells.size() < 3 ? "(short row)"
                                                 : row.cells[0] + " " + row.cells[1] + " " + row.cells[2];
    if (got != want) {
      problems->push_back(at(row) + "record " + code.name + " field " + std::to_string(i) +
                          " reads '" + got + "', the code has '" + want + "'");
    }
  }
}

// Value rows are compared as sets: the document may order them for reading.
std::map<std::string, uint64_t> doc_values(const DocTable& doc, std::vector<std::string>* problems) {
  // Value tables put the number in column 0 and the name in column 1, the reverse of constant
  // tables. A row with fewer than two cells, or whose first cell is not a number, is reported. For
  // a name listed twice the first value is kept.
  std::map<std::string, uint64_t> out;
  for (const DocRow& row : doc.rows) {
    const std::optional<uint64_t> value =
        row.cells.size() >= 2 ? parse_doc_number(row.cells[0]) : std::nullopt;
    if (!value) {
      problems->push_back(at(row) + "'" + (row.cells.empty() ? "" : row.cells[0]) + "' is not a value");
    } else if (!out.emplace(row.cells[1], *value).second) {
      problems->push_back(at(row) + row.cells[1] + " is listed twice");
    }
  }
  return out;
}

void compare_values(const std::map<std::string, uint64_t>& doc, const std::vector<CodeValue>& code,
                    const std::string& what, std::vector<std::string>* problems) {
  // A name the code registers twice keeps its first value, since emplace does not overwrite.
  std::map<std::string, uint64_t> want;
  for (const CodeValue& v : code) want.emplace(v.name, v.value);
  // Two passes: every code name must be in the document with the same value, then every document
  // name must be in the code. Values print as decimal, so a document "0x102" shows as 258.
  for (const auto& [name, value] : want) {
    auto it = doc.find(name);
    if (it == doc.end()) {
      problems->push_back(what + ": " + name + " = " + std::to_string(value) + " is not in the document");
    } else if (it->second != value) {
      problems->push_back(what + ": the document gives " + name + " = " + std::to_string(it->second) +
                          ", the code " + std::to_string(value));
    }
  }
  for (const auto& [name, value] : doc) {
    if (!want.count(name)) problems->push_back(what + ": the code has no " + name);
  }
}

// Every problem with the document's tables; none when they match the code.
std::vector<std::string> check_format_doc(const std::string& markdown) {
  std::vector<std::string> problems;
  const std::vector<DocTable> tables = parse_doc_tables(markdown, &problems);
  const CodeTables& code = code_tables();

  // A code name needs exactly one table of its kind; with zero or several it is reported once and
  // its comparison skipped.
  auto find = [&](TableKind kind, const std::string& name) {
    std::vector<const DocTable*> found;
    for (const DocTable& t : tables) {
      if (t.kind == kind && t.name == name) found.push_back(&t);
    }
    if (found.size() != 1) {
      problems.push_back("'" + name + "' has " + std::to_string(found.size()) +
                         " tables in the document; it needs exactly one");
    }
    return found.size() == 1 ? found[0] : nullptr;
  };

  // Collects every name the code registers, so that the pass over the document's tables below can
  // report tables no code entry checks.
  std::map<std::string, bool> known;
  for (const CodeRecord& r : code.records) {
    known["record " + r.name] = true;
    if (const DocTable* t = find(TableKind::Record, r.name)) compare_record(*t, r, &problems);
  }
  for (const CodeValueSet& s : code.value_sets) {
    known["values " + s.name] = true;
    const DocTable* t = find(TableKind::Values, s.name);
    if (t == nullptr) continue;
    // The qualifier here is the type word from the heading, e.g. "u16", compared as text with the
    // registered type.
    if (t->qualifier != s.type) {
      problems.push_back(at(*t) + "values of " + s.name + " are " + t->qualifier +
                         " in the document, " + s.type + " in the code");
    }
    compare_values(doc_values(*t, &problems), s.values, "values of " + s.name, &problems);
  }

  // Constants may be spread over several tables; together they list each once.
  std::map<std::string, uint64_t> constants;
  for (const DocTable& t : tables) {
    if (t.kind == TableKind::Record && !known.count("record " + t.name)) {
      problems.push_back(at(t) + "record " + t.name + " is not checked against the code");
    } else if (t.kind == TableKind::Values && !known.count("values " + t.name)) {
      problems.push_back(at(t) + "values of " + t.name + " are not checked against the code");
    } else if (t.kind == TableKind::Constants) {
      // Constant rows are name in column 0, value in column 1. All Constants tables feed one map
      // before a single comparison, so a constant may sit in any table, once.
      for (const DocRow& row : t.rows) {
        const std::optional<uint64_t> value =
            row.cells.size() >= 2 ? parse_doc_number(row.cells[1]) : std::nullopt;
        if (!value) {
          problems.push_back(at(row) + "constant without a value");
        } else if (!constants.emplace(row.cells[0], *value).second) {
          problems.push_back(at(row) + row.cells[0] + " is listed twice");
        }
      }
    }
  }
  compare_values(constants, code.constants, "constants", &problems);
  return problems;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(FormatDocTest, TablesMatchTheCode) {
  const std::string doc = read_format_doc();
  // Stops before the check, which on an empty text would report every record and value set as
  // lacking a table.
  ASSERT_FALSE(doc.empty()) << "FORMAT.md not found under " << VINLO_SOURCE_DIR;
  const std::vector<std::string> problems = check_format_doc(doc);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

// The writer class's documentation sends readers to "FORMAT.md §3".
TEST(FormatDocTest, SectionThreeIsTheTwoPassLayout) {
  // The newlines on both sides make it a whole line, so a longer or renamed heading does not pass.
  EXPECT_NE(read_format_doc().find("\n## 3. Two-pass column-major layout\n"), std::string::npos);
}

// The registry must name every byte of each record, or a field added to a
// record (in place of reserved bytes, say) would go unnoticed.
TEST(FormatDocTest, RegistryCoversEveryByteOfEachRecord) {
  for (const CodeRecord& r : code_tables().records) {
    // Fields must lie back to back in registry order: each starts where the last ended, and the
    // last ends at the record's size. Example: u32 at 0 and u32 at 4 end at 8, matching an 8-byte
    // record; a gap or an overlap fails.
    uint64_t end = 0;
    for (const CodeField& f : r.fields) {
      EXPECT_EQ(f.offset, end) << r.name << "." << f.name;
      end = f.offset + f.bytes;
    }
    EXPECT_EQ(end, r.bytes) << r.name;
  }
}

// The check catches each kind of drift: a row whose offset, type or name
// changed, a row dropped or repeated, a record's size, a value, a constant,
// and a table the check no longer finds.
TEST(FormatDocTest, EveryKindOfDriftIsCaught) {
  enum Edit { kReplace, kDropLine, kRepeatLine };
  const struct {
    const char* what;
    Edit edit;
    const char* needle;  // must occur exactly once
    const char* replacement;
  } cases[] = {
      {"offset", kReplace, "| 28 | u32 | `reserved` |", "| 29 | u32 | `reserved` |"},
      {"type", kReplace, "| 56 | u64 | `data_region_bytes` |", "| 56 | i64 | `data_region_bytes` |"},
      {"name", kReplace, "| `directory_checksum` |", "| `dir_checksum` |"},
      {"dropped row", kDropLine, "| 40 | u64 | `checksum` |", nullptr},
      {"repeated row", kRepeatLine, "| 8 | u32 | `chunk_count` |", nullptr},
      {"record size", kReplace, "#### Record `SortKey` (8 bytes)", "#### Record `SortKey` (9 bytes)"},
      {"value", kReplace, "| 258 | `kZoneMap` |", "| 259 | `kZoneMap` |"},
      {"constant", kReplace, "| `kSectionAlignment` | 64 |", "| `kSectionAlignment` | 32 |"},
      {"lost heading", kReplace, "#### Record `BlockExtent`", "#### Record BlockExtent"},
  };
  const std::string doc = read_format_doc();
  // The unedited document must pass first; otherwise an edited one failing would show nothing.
  ASSERT_TRUE(check_format_doc(doc).empty());
  for (const auto& c : cases) {
    const size_t at = doc.find(c.needle);
    ASSERT_NE(at, std::string::npos) << c.what << ": " << c.needle;
    // The needle must occur once, so the edit lands on the intended line and nowhere else.
    ASSERT_EQ(doc.find(c.needle, at + 1), std::string::npos) << c.what << ": " << c.needle;
    std::string edited = doc;
    // With no newline before the needle, rfind gives npos, and adding 1 wraps it to 0, the
    // document's start.
    const size_t line_start = doc.rfind('\n', at) + 1;
    const size_t line_end = doc.find('\n', at) + 1;
    const std::string line = doc.substr(line_start, line_end - line_start);
    switch (c.edit) {
      // Only the needle's text is replaced; the rest of the line stays. Breaking the backticks of
      // the BlockExtent heading leaves that record with zero tables.
      case kReplace: edited.replace(at, std::string(c.needle).size(), c.replacement); break;
      case kDropLine: edited.erase(line_start, line.size()); break;
      // Inserting the line before itself lists it twice, adding a field and shifting every later
      // row.
      case kRepeatLine: edited.insert(line_start, line); break;
    }
    EXPECT_FALSE(check_format_doc(edited).empty()) << c.what;
  }
}

}  // namespace
}  // namespace vinlo::format_doc
