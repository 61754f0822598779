/*
 * Drives the writing of one file through the fixed sequence begin, then one or more add_row_group
 * calls, then finish. Each public call goes through run, which rethrows any exception from the
 * caller's OutputStream. It also latches the writer as ended when a call fails after it began
 * changing state, or when an allocation fails. begin picks one of three outputs: a buffer, a path
 * with a scratch file, or a stream with a separate prefix. add_row_group checks the morsel's shape
 * and cluster order, then encode_row_group turns each column into a ColumnPlan, holds later row
 * groups to row group 0's schema, and appends one chunk record and one statistics slot per node to
 * the shared accumulators. finish refuses an empty file and hands the accumulated state to
 * write_layout_and_footer.
 */
#include "vinlo/src/write/file_writer.h"

#include <cstring>
#include <exception>
#include <utility>

#include "vinlo/src/common/file_io.h"
#include "vinlo/src/write/footer_writer.h"

namespace vinlo {
namespace {

// Appended to every schema-mismatch message, so all such refusals end with the same rule.
constexpr const char* kOneSchema = "every row group in a file must share one schema";

Status malformed(const char* message) { return Status(Code::Malformed, message); }

// Checks only the options themselves, before any file or buffer is touched, so a refusal here
// leaves the writer usable for another begin.
Status validate_options(const WriteOptions& o) {
  for (size_t k = 0; k < o.cluster_keys.size(); ++k) {
    const SortKey& key = o.cluster_keys[k];
    if (key.reserved != 0) {
      return fail<kWriteMessageBytes>(Code::Malformed, "cluster key %zu: reserved bytes are %u, not 0",
                                      k, unsigned{key.reserved});
    }
    // The sort rule makes the two flags opposites: ascending needs nulls_first=1 and descending
    // needs nulls_first=0. For example, descending=1 with nulls_first=1 compares true == true and
    // is refused.
    if ((key.descending != 0) == (key.nulls_first != 0)) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "cluster key %zu: nulls_first=%u with descending=%u violates "
                                      "tolvek's sort rule (NULLS FIRST ascending, LAST descending)",
                                      k, unsigned{key.nulls_first}, unsigned{key.descending});
    }
  }
  if (o.block_row_groups == 0) {
    return malformed("block_row_groups is 0 — a block holds at least one row group");
  }
  // A zstd level is only accepted inside 1..22; for example, level 0 with zstd is refused here.
  if (o.codec == CODEC_ZSTD && (o.zstd_level < 1 || o.zstd_level > 22)) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "codec is zstd but zstd_level is %d — zstd levels run 1 to 22",
                                    o.zstd_level);
  }
  // The reverse case: a level left set for a codec that cannot use it is refused rather than
  // silently dropped.
  if ((o.codec == CODEC_NONE || o.codec == CODEC_LZ4) && o.zstd_level != 0) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "zstd_level is %d but the selected codec is not zstd — the "
                                    "level would be ignored",
                                    o.zstd_level);
  }
  // This catches codec values the earlier checks did not name; for example, codec 5 with level 7
  // passes both previous tests and is refused here.
  if (o.codec >= 3) {
    return fail<kWriteMessageBytes>(Code::Malformed, "unknown section codec %u", unsigned{o.codec});
  }
  return Status::Ok();
}

// Keeps only the schema facts (field id, name, type, logical descriptor), recursing so an ARRAY's
// element becomes a child node; chunk and statistics fields are left out.
SchemaNode schema_from_plan(const ColumnPlan& plan) {
  SchemaNode n;
  n.field_id = plan.field_id;
  n.name = plan.name;
  n.type = plan.type;
  n.has_logical = plan.has_logical;
  n.logical = plan.logical;
  for (const ColumnPlan& child : plan.children) n.children.push_back(schema_from_plan(child));
  return n;
}

// Compares in a fixed order (name, type, presence of a logical descriptor, its bytes, field id,
// child count) and reports only the first difference, naming row group r.
Status check_schema_matches(const SchemaNode& node, const ColumnPlan& plan, uint32_t r) {
  const char* name = plan.name.c_str();
  if (plan.name != node.name) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "row group %u has column '%s' where the file's schema has "
                                    "'%s' — %s",
                                    r, name, node.name.c_str(), kOneSchema);
  }
  if (plan.type != node.type) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "row group %u: column '%s' is type %u but the file's schema "
                                    "says %u",
                                    r, name, plan.type, node.type);
  }
  if ((plan.has_logical != 0) != (node.has_logical != 0)) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "row group %u: column '%s' %s a logical type descriptor but "
                                    "the file's schema %s one",
                                    r, name, plan.has_logical ? "carries" : "lacks",
                                    node.has_logical ? "has" : "does not");
  }
  // A byte comparison of the whole descriptor, which holds only because reserved bytes are kept 0.
  if (plan.has_logical && std::memcmp(&plan.logical, &node.logical, sizeof(LogicalType)) != 0) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "row group %u: column '%s' carries a different logical type "
                                    "descriptor than the file's schema",
                                    r, name);
  }
  if (plan.field_id != node.field_id) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "row group %u: column '%s' has field_id %u but the file's "
                                    "schema says %u",
                                    r, name, plan.field_id, node.field_id);
  }
  // Checked before the recursion so that node.children[c] is never indexed past its end.
  if (plan.children.size() != node.children.size()) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "row group %u: column '%s' has %zu children but the file's "
                                    "schema says %zu",
                                    r, name, plan.children.size(), node.children.size());
  }
  for (size_t c = 0; c < plan.children.size(); ++c) {
    VINLO_RETURN_IF_ERROR(check_schema_matches(node.children[c], plan.children[c], r));
  }
  return Status::Ok();
}

// Each call grows every visited node's chunk_records and stats by exactly one, so entry i of each
// belongs to row group i. plan.node must index an existing accumulator, which the node-count check
// in encode_row_group ensures.
void record_plan(NodeAccumList& nodes, const ColumnPlan& plan) {
  NodeAccum& a = nodes[plan.node];
  ChunkRecord c;
  c.length = plan.length;
  c.data_length = plan.data_length;
  c.vector_flags = plan.vector_flags;
  c.selection_kind = plan.selection_kind;
  c.value_order = plan.value_order;
  c.payloads_elided = plan.payloads_elided;
  c.data_first = plan.data_first;
  c.data_count = plan.data_count;
  c.index_first = plan.index_first;
  c.index_count = plan.index_count;
  c.slot_count = plan.slot_count;
  c.arena_used = plan.arena_used;
  c.arena_capacity = plan.arena_capacity;
  a.chunk_records.push_back(c);
  StatSlot slot;
  slot.present = plan.present;
  slot.statistics = plan.statistics;
  a.stats.push_back(slot);
  for (const ColumnPlan& child : plan.children) record_plan(nodes, child);
}

// Runs only after add_row_group's checks; by the time it fails, sections may already be staged,
// which is why the caller sets changing first.
Status encode_row_group(FileWriter::State& s, const CxxMorsel& morsel, uint32_t r, uint64_t rows) {
  NodeCursor cursor;
  cursor.nodes = &s.nodes;
  cursor.next = 0;
  // Row group 0 is the only one allowed to create accumulators; later row groups walk the ones
  // already made.
  cursor.first_row_group = r == 0;
  cursor.row_group = r;
  WriteContext ctx;
  ctx.stage = &s.stage;
  ctx.codec = s.options.codec;
  ctx.zstd_level = s.options.zstd_level;

  // Sized up front so each &plans[i] handed to the encoder stays valid while later plans are
  // filled.
  std::vector<ColumnPlan> plans(morsel.columns.size());
  for (size_t i = 0; i < morsel.columns.size(); ++i) {
    // With no field_ids every column gets 0; otherwise add_row_group has already checked that the
    // list is exactly one per column.
    const uint32_t field_id = s.options.field_ids.empty() ? 0 : s.options.field_ids[i];
    VINLO_RETURN_IF_ERROR(write_column_data(ctx, cursor, morsel.columns[i], morsel.names[i],
                                            field_id, s.options, true, &plans[i]));
  }
  // cursor.next counts every node visited, element nodes included. For example, a file whose
  // schema is one ARRAY column has 2 nodes, and a later row group with one plain column reaches
  // only 1 and is refused.
  if (cursor.next != s.nodes.size()) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "row group %u has %u column nodes but the file's schema has "
                                    "%zu — %s",
                                    r, cursor.next, s.nodes.size(), kOneSchema);
  }
  // Row group 0 defines the schema; every later row group must match it column by column.
  if (r == 0) {
    s.schema.clear();
    for (const ColumnPlan& p : plans) s.schema.push_back(schema_from_plan(p));
  } else {
    if (plans.size() != s.schema.size()) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "row group %u has %zu columns but the file's schema has %zu "
                                      "— %s",
                                      r, plans.size(), s.schema.size(), kOneSchema);
    }
    for (size_t i = 0; i < plans.size(); ++i) {
      VINLO_RETURN_IF_ERROR(check_schema_matches(s.schema[i], plans[i], r));
    }
  }
  // Recording happens only after every check passes, so a refused row group adds no chunk record
  // or statistics.
  for (const ColumnPlan& p : plans) record_plan(s.nodes, p);
  RowGroupEntry e;
  e.row_count = rows;
  // first_row is a running sum: row groups of 100 and 50 rows get first_row 0 and 100, and
  // total_rows ends at 150.
  e.first_row = s.total_rows;
  s.row_group_table.push_back(e);
  s.total_rows += rows;
  return Status::Ok();
}

}  // namespace

FileWriter::FileWriter() noexcept = default;

FileWriter::~FileWriter() = default;

// Created lazily so the query methods report 0 before any begin, and shared by all three begin
// overloads.
FileWriter::State* FileWriter::state_for_begin() {
  if (!state_) state_ = std::make_unique<State>();
  return state_.get();
}

template <class Body>
Status FileWriter::run(Call call, Body&& body) {
  bool changing = false;
  Status st;
  try {
    // The body sets changing once it starts altering state; run uses that flag below to decide
    // whether a failure ends the writer.
    st = catch_out_of_memory([&]() -> Status { return body(changing); });
  } catch (...) {
    // Nothing else of the caller's runs inside a call; should anything throw
    // all the same, the writer is not left half-way through it.
    end(call);
    throw;
  }
  // The caller's own exception, from its OutputStream: it is the caller's to
  // handle, but the output it broke off must never be finished.
  if (state_ && state_->sink.thrown) {
    end(call);
    std::rethrow_exception(std::exchange(state_->sink.thrown, nullptr));
  }
  // A failed allocation may have struck anywhere, even among the refusals;
  // one rule for all of them is one a caller can act on.
  if (!st.ok() && (changing || st.code == Code::OutOfMemory)) end(call);
  return st;
}

void FileWriter::end(Call call) noexcept {
  // The first call to end the writer wins; later failures do not overwrite it, so refuse_if_ended
  // always names the original failure.
  if (ended_by_ != Call::none) return;
  ended_by_ = call;
  // Only a failed finish releases the outputs here; after any other failure they stay until the
  // writer is destroyed.
  if (call != Call::finish || !state_) return;
  // Nothing staged can be used again: the partial and scratch files go now
  // rather than with the writer, which a caller may keep for a while.
  state_->sink.abandon();
  state_->stage.close();
}

// Gives an ended writer's later calls a specific message for the two add_row_group cases and a
// generic one for everything else.
Status FileWriter::refuse_if_ended(Call call) const {
  if (ended_by_ == Call::none) return Status::Ok();
  if (ended_by_ == Call::add_row_group && call == Call::add_row_group) {
    return malformed(
        "FileWriter::add_row_group after an earlier row group failed; this writer's staged "
        "state no longer describes a file");
  }
  if (ended_by_ == Call::add_row_group && call == Call::finish) {
    return malformed(
        "FileWriter::finish after a row group failed; refusing to write a file its staged "
        "state does not describe");
  }
  // Call::none never reaches this point, because the first line returns early for it.
  const auto name = [](Call c) {
    return c == Call::begin ? "begin" : c == Call::add_row_group ? "add_row_group" : "finish";
  };
  return fail<kWriteMessageBytes>(Code::Malformed,
                                  "FileWriter::%s after %s() failed; this writer will write no file",
                                  name(call), name(ended_by_));
}

// Output goes to a caller-owned buffer and sections are staged in memory.
Status FileWriter::begin(const WriteOptions& options, std::vector<uint8_t>* out) {
  return run(Call::begin, [&](bool& changing) -> Status {
    VINLO_RETURN_IF_ERROR(refuse_if_ended(Call::begin));
    if (out == nullptr) return malformed("FileWriter::begin: out is null");
    State& s = *state_for_begin();
    if (s.began) return malformed("FileWriter::begin called twice");
    VINLO_RETURN_IF_ERROR(validate_options(options));
    if (!options.scratch_path.empty()) {
      return malformed(
          "scratch_path is set but the output is a buffer — buffer output stages in memory; a "
          "scratch file is for path output");
    }
    changing = true;
    s.options = options;
    // The buffer is cleared before the head is written, so it ends up holding only this file.
    out->clear();
    s.sink.open_memory(out);
    s.stage.open_memory();
    const FileHead head = version3_head();
    VINLO_RETURN_IF_ERROR(s.sink.write(&head, sizeof head));
    s.began = true;
    return Status::Ok();
  });
}

// The scratch path and target are checked before anything is created, so those refusals leave the
// writer able to begin again.
Status FileWriter::begin(const WriteOptions& options, const std::string& path) {
  return run(Call::begin, [&](bool& changing) -> Status {
    VINLO_RETURN_IF_ERROR(refuse_if_ended(Call::begin));
    State& s = *state_for_begin();
    if (s.began) return malformed("FileWriter::begin called twice");
    VINLO_RETURN_IF_ERROR(validate_options(options));
    if (options.scratch_path.empty()) {
      return malformed(
          "writing to a path stages sections in a scratch file, and scratch_path names none — "
          "say where the writer may stage");
    }
    VINLO_RETURN_IF_ERROR(check_scratch_path(options.scratch_path, path));
    VINLO_RETURN_IF_ERROR(check_write_target(path));
    // From here a failure may leave files half made; the writer is then only
    // good for destruction, which removes whatever it created.
    changing = true;
    s.options = options;
    VINLO_RETURN_IF_ERROR(s.stage.open_file(options.scratch_path));
    VINLO_RETURN_IF_ERROR(s.sink.open_file(path));
    // Checked only after both files are open, since it compares the opened stage with the opened
    // sink.
    VINLO_RETURN_IF_ERROR(check_scratch_apart(s.stage, s.sink));
    const FileHead head = version3_head();
    VINLO_RETURN_IF_ERROR(s.sink.write(&head, sizeof head));
    s.began = true;
    return Status::Ok();
  });
}

// The body goes to the stream, and the head goes to *prefix at finish.
Status FileWriter::begin(const WriteOptions& options, OutputStream* stream,
                         std::vector<uint8_t>* prefix) {
  return run(Call::begin, [&](bool& changing) -> Status {
    VINLO_RETURN_IF_ERROR(refuse_if_ended(Call::begin));
    if (stream == nullptr || prefix == nullptr) {
      return malformed("FileWriter::begin: body and prefix are both required");
    }
    State& s = *state_for_begin();
    if (s.began) return malformed("FileWriter::begin called twice");
    VINLO_RETURN_IF_ERROR(validate_options(options));
    if (!options.scratch_path.empty()) {
      return malformed(
          "scratch_path is set but the output is a stream — a stream writes its lead column "
          "directly and stages the rest in memory");
    }
    changing = true;
    s.options = options;
    // Kept so finish can fill the prefix once node 0's directory block is known.
    s.prefix_out = prefix;
    prefix->clear();
    s.sink.open_stream(stream);
    // The head goes into the prefix at finish, once node 0's directory block
    // is known.
    s.stage.open_lead_stream(&s.sink);
    s.began = true;
    return Status::Ok();
  });
}

Status FileWriter::add_row_group(const CxxMorsel& morsel) {
  return run(Call::add_row_group, [&](bool& changing) -> Status {
    VINLO_RETURN_IF_ERROR(refuse_if_ended(Call::add_row_group));
    if (!state_ || !state_->began) return malformed("FileWriter::add_row_group before begin()");
    State& s = *state_;
    if (s.finished) return malformed("FileWriter::add_row_group after finish()");
    const size_t columns = morsel.columns.size();
    if (columns != morsel.names.size()) {
      return fail<kWriteMessageBytes>(Code::Malformed, "%zu columns but %zu names", columns,
                                      morsel.names.size());
    }
    if (!s.options.field_ids.empty() && s.options.field_ids.size() != columns) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "%zu field_ids for %zu columns — a partially assigned "
                                      "schema is worse than an unassigned one",
                                      s.options.field_ids.size(), columns);
    }
    // With no columns the row count comes from morsel.row_count; otherwise it is column 0's
    // length. For example, lengths 10, 10, 9 make the loop refuse the third column.
    const uint64_t rows = columns == 0 ? morsel.row_count : morsel.columns[0].view.length;
    for (size_t i = 1; i < columns; ++i) {
      if (morsel.columns[i].view.length != rows) {
        return fail<kWriteMessageBytes>(Code::Malformed,
                                        "column '%s' has %u rows but the row group has %llu — "
                                        "every column of a row group holds the same rows",
                                        morsel.names[i].c_str(), morsel.columns[i].view.length,
                                        static_cast<unsigned long long>(rows));
      }
    }
    // The new row group's index equals the number of row groups already recorded.
    const uint32_t r = static_cast<uint32_t>(s.row_group_table.size());
    // Refused or not, the check leaves the seams as they were: the writer
    // stays good for another row group.
    if (!s.options.cluster_keys.empty()) {
      VINLO_RETURN_IF_ERROR(verify_cluster_order(morsel, s.options.cluster_keys, r, s.seams));
    }
    // Staging the row group changes the writer's state and, for a stream,
    // its output: a failure from here cannot be taken back.
    changing = true;
    return encode_row_group(s, morsel, r, rows);
  });
}

Status FileWriter::finish() {
  Status st = run(Call::finish, [&](bool& changing) -> Status {
    VINLO_RETURN_IF_ERROR(refuse_if_ended(Call::finish));
    if (!state_ || !state_->began) return malformed("FileWriter::finish before begin()");
    State& s = *state_;
    if (s.finished) return malformed("FileWriter::finish called twice");
    if (s.row_group_table.empty()) {
      return malformed(
          "FileWriter::finish with no row groups — a .vinlo file with nothing in it describes "
          "no data and would read back as a schema-less object");
    }
    // Past this point the output has moved on (bytes written, staged bytes
    // released, the stream prefix shifted), so a failure cannot be retried.
    changing = true;
    return write_layout_and_footer(s);
  });
  // Set only on success. A failure has already ended the writer through run, since changing was
  // set, so finish cannot be retried.
  if (st.ok()) state_->finished = true;
  return st;
}

uint64_t FileWriter::row_group_count() const {
  return state_ ? state_->row_group_table.size() : 0;
}

// These queries read the live state and report 0 before any begin.
uint64_t FileWriter::staged_bytes() const { return state_ ? state_->stage.staged_total : 0; }

uint64_t FileWriter::output_bytes() const { return state_ ? state_->sink.position : 0; }

// Writes a single-row-group file to a buffer; the first failing step's status is returned and the
// local writer is then destroyed.
Status write_morsel(const CxxMorsel& morsel, const WriteOptions& options, std::vector<uint8_t>* out) {
  FileWriter writer;
  VINLO_RETURN_IF_ERROR(writer.begin(options, out));
  VINLO_RETURN_IF_ERROR(writer.add_row_group(morsel));
  return writer.finish();
}

}  // namespace vinlo
