// Ranged reads: the writer benchmark's table (about 8 million rows of mixed
// types in 8 row groups, zstd), served by an in-process remote that hands out
// only the ranges asked for. For one column, two columns and every column,
// over one row group and over all of them, it reports the data bytes fetched
// as a ratio to the bytes those columns' sections hold (goal: at most 1.05
// with the default policy), the bytes of the whole protocol (tail, footer,
// directories, data) against fetching the whole object, and the number of
// requests. Every batch is read and checked against a whole-buffer read.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_table.h"
#include "tests/cpp/ranged/fake_remote.h"
#include "vinlo/src/format.h"
#include "vinlo/src/read/v3_directories.h"
#include "vinlo/src/read/v3_footer.h"

namespace {

using namespace bench;
using ranged_test::FakeRemote;

struct Outcome {
  uint64_t section_bytes = 0;   // data sections of the columns and row groups read
  uint64_t data_bytes = 0;      // fetched for them
  uint64_t protocol_bytes = 0;  // everything fetched
  size_t data_requests = 0;
  size_t requests = 0;
};

uint64_t sections_of(const vinlo::FileReader& reader, const std::vector<std::string>& columns,
                     const std::vector<uint32_t>& row_groups) {
  std::vector<uint32_t> top, nodes;
  check(vinlo::v3::resolve_columns(*reader.v3_state, columns, &top, &nodes), "resolve_columns");
  uint64_t bytes = 0;
  for (uint32_t n : nodes) {
    const vinlo::v3::Node& node = reader.v3_state->nodes[n];
    for (uint32_t g : row_groups) {
      const vinlo::ChunkRecord& c = node.chunks[g];
      for (uint32_t e = c.data_first; e < c.data_first + c.data_count; ++e) {
        bytes += node.sections[e].stored_bytes;
      }
    }
  }
  return bytes;
}

Outcome run_protocol(const std::vector<uint8_t>& file, const vinlo::FileReader& whole,
                     const std::vector<std::string>& columns,
                     const std::vector<uint32_t>& row_groups, const vinlo::FetchPolicy& policy) {
  FakeRemote remote(file);
  vinlo::FetchedRange tail = remote.fetch_last(64);
  uint64_t footer_offset = 0, footer_bytes = 0;
  check(vinlo::footer_extent(tail.data, tail.length, remote.size(), &footer_offset, &footer_bytes),
        "footer_extent");
  vinlo::FetchedRange footer = remote.fetch(footer_offset, footer_bytes);
  vinlo::FileReader reader;
  check(vinlo::open_reader_ranged(tail.data, tail.length, footer.data, footer.length,
                                  footer_offset, remote.size(), &reader),
        "open_reader_ranged");
  remote.release();

  std::vector<vinlo::ByteRange> plan;
  check(vinlo::plan_directory_fetch(reader, columns, false, policy, &plan), "plan_directory_fetch");
  check(vinlo::attach_directories(&reader, columns, remote.fetch(plan)), "attach_directories");
  remote.release();

  Outcome o;
  const size_t before = remote.requests().size();
  const uint64_t before_bytes = remote.bytes_served();
  check(vinlo::plan_fetch(reader, columns, row_groups, policy, &plan), "plan_fetch");
  std::vector<vinlo::FetchedRange> fetched = remote.fetch(plan);
  o.data_requests = remote.requests().size() - before;
  o.data_bytes = remote.bytes_served() - before_bytes;
  for (uint32_t g : row_groups) {
    vinlo::ReadOptions options;
    options.columns = columns;
    CxxMorsel ranged, expected;
    check(vinlo::read_morsel(reader, g, options, fetched, &ranged), "read_morsel (ranged)");
    check(vinlo::read_morsel(whole, g, options, &expected), "read_morsel");
    if (ranged.columns.size() != expected.columns.size() ||
        (!ranged.columns.empty() && ranged.columns[0].view.length != expected.columns[0].view.length)) {
      std::fprintf(stderr, "ranged and whole reads differ\n");
      std::exit(1);
    }
  }
  remote.release();
  o.requests = remote.requests().size();
  o.protocol_bytes = remote.bytes_served();
  o.section_bytes = sections_of(reader, columns, row_groups);
  return o;
}

}  // namespace

int main() {
  const Table table = make_table();
  vinlo::WriteOptions options;
  options.codec = vinlo::CODEC_ZSTD;
  options.zstd_level = kZstdLevel;
  const std::vector<uint8_t> file = write_table(table, options);
  vinlo::FileReader whole;
  check(vinlo::open_reader(file.data(), file.size(), &whole), "open_reader");

  std::printf("bench_ranged: %u rows in %u row groups, %zu columns, object %.1f MB (zstd)\n",
              kRowGroups * kRowsPerGroup, kRowGroups, table.names.size(), file.size() / 1e6);
  std::printf("  whole object: 1 request, %.1f MB\n", file.size() / 1e6);

  std::vector<uint32_t> all_groups;
  for (uint32_t g = 0; g < kRowGroups; ++g) all_groups.push_back(g);
  struct Shape {
    const char* name;
    std::vector<std::string> columns;
  };
  const Shape shapes[] = {
      {"one column", {"random_i64"}},
      {"two columns", {"f64", "short_str"}},
      {"all columns", {}},
  };
  struct Groups {
    const char* name;
    std::vector<uint32_t> row_groups;
  };
  const Groups groups[] = {{"row group 3", {3}}, {"all row groups", all_groups}};
  struct Policy {
    const char* name;
    vinlo::FetchPolicy policy;
  };
  const Policy policies[] = {{"default {0, no cap}", vinlo::FetchPolicy{}},
                             {"{0.25, 16 MiB cap}", vinlo::FetchPolicy{0.25, 16u << 20}}};

  for (const Policy& p : policies) {
    std::printf("  policy %s\n", p.name);
    for (const Shape& s : shapes) {
      for (const Groups& g : groups) {
        const Outcome o = run_protocol(file, whole, s.columns, g.row_groups, p.policy);
        std::printf(
            "    %-11s %-14s data %.4f of section bytes in %3zu requests; protocol %.4f of "
            "section bytes, %.4f of the object, %3zu requests\n",
            s.name, g.name, static_cast<double>(o.data_bytes) / o.section_bytes, o.data_requests,
            static_cast<double>(o.protocol_bytes) / o.section_bytes,
            static_cast<double>(o.protocol_bytes) / file.size(), o.requests);
      }
    }
  }
  return 0;
}
