// The version-3 file writer: begin() chooses the output (a byte vector, a
// path, or an output stream with a separate prefix), add_row_group() checks
// and encodes one batch of rows, finish() lays the file out and commits it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/logical_type.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/write/cluster_order.h"
#include "vinlo/src/write/column_encoder.h"
#include "vinlo/src/write/stage.h"
#include "vinlo/src/write/write_options.h"

namespace vinlo {

// One column of the file's schema, fixed by the first row group.
struct SchemaNode {
  uint32_t field_id = 0;
  std::string name;
  uint32_t type = 0;
  uint8_t has_logical = 0;
  LogicalType logical{};
  std::vector<SchemaNode> children;
};

// A call refused for its arguments before it changed anything leaves the
// writer as it was: begin()'s refusals of options, outputs and targets,
// add_row_group()'s of a morsel's shape and row order, finish() with no row
// groups. Every other failure ends the writer, OutOfMemory from anywhere
// included, and every later call is refused (refuse_if_ended). A call throws
// nothing of its own: a failed allocation is OutOfMemory, and an exception
// thrown by the caller's OutputStream, of any type (a std::bad_alloc or
// std::length_error too, which are never taken for the library's own),
// passes through unchanged once it has ended the writer. Making one allocates
// nothing; begin() allocates its state.
class FileWriter {
 public:
  FileWriter() noexcept;
  // Deletes staged memory, the scratch file and an uncommitted partial file.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Buffer output: `out` is emptied and receives the whole file.
  Status begin(const WriteOptions& options, std::vector<uint8_t>* out);
  // Path output through options.scratch_path and path + ".vinlo-partial".
  Status begin(const WriteOptions& options, const std::string& path);
  // Stream output: the file is `prefix` followed by what `stream` receives.
  Status begin(const WriteOptions& options, OutputStream* stream, std::vector<uint8_t>* prefix);

  Status add_row_group(const CxxMorsel& morsel);
  Status finish();

  uint64_t row_group_count() const;
  // Bytes of all sections staged so far.
  uint64_t staged_bytes() const;
  // Bytes the output has received; after a successful finish, the file's size.
  uint64_t output_bytes() const;

  struct State;

 private:
  enum class Call : uint8_t { none, begin, add_row_group, finish };

  // The state, made on the first begin().
  State* state_for_begin();
  // Runs the body of `call`, which sets its bool once it has changed the
  // writer or its output, and ends the writer as the class comment says.
  template <class Body>
  Status run(Call call, Body&& body);
  // Ends the writer, unless it is already; after finish() its files go at once.
  void end(Call call) noexcept;
  // The refusal of `call` on a writer that a failure ended; Ok before that.
  Status refuse_if_ended(Call call) const;

  std::unique_ptr<State> state_;
  // The call whose failure ended the writer; kept out of the state, which a
  // failed begin() may not have been able to make.
  Call ended_by_ = Call::none;
};

struct FileWriter::State {
  WriteOptions options;
  bool began = false;
  bool finished = false;
  Stage stage;
  Sink sink;
  std::vector<uint8_t>* prefix_out = nullptr;  // stream output only; not owned
  std::vector<RowGroupEntry> row_group_table;
  uint64_t total_rows = 0;
  std::vector<SchemaNode> schema;
  NodeAccumList nodes;
  std::vector<SeamKeyValue> seams;
};

// Writes `morsel` as a one-row-group file into `out`. On failure the contents
// of `out` are unspecified.
Status write_morsel(const CxxMorsel& morsel, const WriteOptions& options, std::vector<uint8_t>* out);

}  // namespace vinlo
