// Version-2 reading and one-hop migration. The benchmark table, written as a
// version-3 file, is copied section by section into a version-2 container
// (with the test builder); figures are ratios to baselines measured in the
// same run over the same rows:
//   - reading every row group of the version-2 file against reading the
//     version-3 source through one opened reader;
//   - migrating the version-2 file against reading the version-3 source and
//     writing it again with the same options (what migration does, minus the
//     version-2 footers);
//   - migration time per row group at 16 and at 256 row groups of the same
//     rows, which stays level when every row group is read through one reader.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_table.h"
#include "tests/cpp/v2/down_convert.h"
#include "vinlo/src/migrate/migrate.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"

namespace {

using namespace bench;
using Bytes = std::vector<uint8_t>;

Bytes as_version2(const Bytes& v3) {
  vinlo::FileReader reader;
  check(vinlo::open_reader(v3.data(), v3.size(), &reader), "open v3");
  v2_build::File file;
  file.writer_tag = "bench";
  for (uint32_t r = 0; r < reader.metadata.row_groups.size(); ++r) {
    v2_build::RowGroup rg;
    rg.row_count = reader.metadata.row_groups[r].row_count;
    for (uint32_t n : reader.v3_state->top_level) {
      rg.columns.push_back(down_convert::copy_column(v3, *reader.v3_state, n, r));
    }
    file.row_groups.push_back(std::move(rg));
  }
  return v2_build::build(file).bytes;
}

double read_all_seconds(const Bytes& file) {
  vinlo::FileReader reader;
  check(vinlo::open_reader(file.data(), file.size(), &reader), "open");
  const size_t groups = reader.metadata.row_groups.size();
  return best_seconds([&] {
    for (uint32_t g = 0; g < groups; ++g) {
      CxxMorsel m;
      check(vinlo::read_morsel(reader, g, vinlo::ReadOptions{}, &m), "read_morsel");
    }
  });
}

double migrate_seconds(const Bytes& v2, const vinlo::WriteOptions& posture) {
  return best_seconds([&] {
    Bytes out;
    check(vinlo::migrate_file(v2.data(), v2.size(), posture, &out), "migrate_file");
  });
}

// The same rows in `groups` row groups of an int64 and a string column.
Bytes v2_file_of(uint32_t groups, uint32_t total_rows) {
  const uint32_t rows = total_rows / groups;
  std::vector<int64_t> values(rows);
  std::vector<std::optional<std::string>> strings(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    values[i] = int64_t{i} * 7;
    strings[i] = "row-" + std::to_string(i) + "-with-some-text";
  }
  vinlo::WriteOptions o;
  std::vector<uint8_t> v3;
  vinlo::FileWriter w;
  check(w.begin(o, &v3), "begin");
  for (uint32_t g = 0; g < groups; ++g) {
    CxxMorsel m = builders::morsel({{"v", builders::dense<int64_t>(INT64, values)},
                                    {"s", builders::strings(VARCHAR, strings)}});
    check(w.add_row_group(m), "add_row_group");
  }
  check(w.finish(), "finish");
  return as_version2(v3);
}

}  // namespace

int main() {
  const Table t = make_table();
  vinlo::WriteOptions plain;
  const Bytes v3 = write_table(t, plain);
  const Bytes v2 = as_version2(v3);
  std::printf("bench_migrate: %u rows in %u row groups, %zu columns; v3 %.1f MB, v2 %.1f MB\n",
              kRowGroups * kRowsPerGroup, kRowGroups, t.names.size(), v3.size() / 1e6, v2.size() / 1e6);

  const double v3_read = read_all_seconds(v3);
  const double v2_read = read_all_seconds(v2);
  std::printf("  read every row group   v2 %.1f ms, v3 %.1f ms: v2 takes %.3f of the v3 time\n",
              v2_read * 1e3, v3_read * 1e3, v2_read / v3_read);

  for (bool acceleration : {false, true}) {
    vinlo::WriteOptions posture;
    posture.read_acceleration = acceleration;
    const double migrate = migrate_seconds(v2, posture);
    const double baseline = best_seconds([&] {
      vinlo::FileReader reader;
      check(vinlo::open_reader(v3.data(), v3.size(), &reader), "open");
      Bytes out;
      vinlo::FileWriter w;
      check(w.begin(posture, &out), "begin");
      for (uint32_t g = 0; g < reader.metadata.row_groups.size(); ++g) {
        CxxMorsel m;
        check(vinlo::read_morsel(reader, g, vinlo::ReadOptions{}, &m), "read_morsel");
        check(w.add_row_group(m), "add_row_group");
      }
      check(w.finish(), "finish");
    });
    std::printf("  migrate, acceleration %-3s %.1f ms: %.3f of reading and rewriting the v3 source\n",
                acceleration ? "on" : "off", migrate * 1e3, migrate / baseline);
  }

  const uint32_t total = 1u << 20;
  const double few = migrate_seconds(v2_file_of(16, total), plain) / 16;
  const double many = migrate_seconds(v2_file_of(256, total), plain) / 256;
  std::printf("  migrate %u rows: per row group %.3f ms at 16 groups, %.3f ms at 256 groups; "
              "per row %.3f of the 16-group cost\n",
              total, few * 1e3, many * 1e3, (many * 256) / (few * 16));
  return 0;
}
