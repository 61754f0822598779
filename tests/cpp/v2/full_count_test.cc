// A column that declares 2^32 - 1 rows, the most its 32-bit count holds,
// in a few hundred bytes: every read of it ends, Ok or refused. The selection
// and slot loops that checked such a count a piece of 1024 at a time stepped
// a 32-bit counter, which wrapped to 0 for any count in [2^32 - 1023,
// 2^32 - 1] and never reached it. Each read runs in a child process with a
// deadline, so that a read that never ends fails the test instead of
// stalling the run.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "read/read_test_support.h"
#include "testing/child_process.h"
#include "testing/column_builders.h"
#include "testing/fixtures.h"
#include "testing/sanitizer.h"
#include "v2/full_count_files.h"
#include "vinlo/src/migrate/migrate.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/ranged_read.h"
#include "vinlo/src/read/read_ops.h"

namespace {

using namespace vinlo;
using full_count::Bytes;
using full_count::Stored;
using full_count::Values;
using testing_support::kAddressSanitizer;

// A read of 2^32 - 1 declared codes or slots takes seconds; one that has not
// ended in this many never will.
constexpr unsigned kDeadlineSeconds = 60;

// What a read in a child came to: the status, and the batch it read as text.
struct Outcome {
  bool ended = false;  // the child reported before its deadline
  int code = -1;
  char text[240] = {};
};

using Read = std::function<Status(std::string* rows)>;

// Runs every read in a child of its own, all at once, each with a deadline
// (and under an address-space limit when `limit` is set); returns what each
// came to.
std::vector<Outcome> read_in_children(const std::vector<Read>& reads, uint64_t limit = 0) {
  std::vector<std::function<Outcome()>> bodies;
  for (const Read& read : reads) {
    bodies.push_back([&read, limit] {
      ::alarm(kDeadlineSeconds);
      if (limit != 0) {
        rlimit l{limit, limit};
        ::setrlimit(RLIMIT_AS, &l);
      }
      Outcome o;
      std::string rows;
      const Status s = read(&rows);
      o.code = static_cast<int>(s.code);
      std::snprintf(o.text, sizeof o.text, "%s", s.ok() ? rows.c_str() : s.message.c_str());
      o.ended = true;
      return o;
    });
  }
  std::vector<Outcome> out;
  for (const std::optional<Outcome>& o : testing_support::run_in_children(bodies)) {
    out.push_back(o.value_or(Outcome{}));
  }
  return out;
}

Status read_whole(const Bytes& file, std::string* rows) {
  CxxMorsel m;
  VINLO_RETURN_IF_ERROR(read_morsel(file.data(), file.size(), 0, ReadOptions{}, &m));
  *rows = read_test::dump_morsel(m);
  return Status::Ok();
}

// Through an opened reader and one fetched range of the whole file.
Status read_ranged(const Bytes& file, std::string* rows) {
  FileReader reader;
  VINLO_RETURN_IF_ERROR(open_reader(file.data(), file.size(), &reader));
  CxxMorsel m;
  VINLO_RETURN_IF_ERROR(
      read_morsel(reader, 0, ReadOptions{}, {FetchedRange{0, file.size(), file.data()}}, &m));
  *rows = read_test::dump_morsel(m);
  return Status::Ok();
}

// Migrated, then the version-3 file read back.
Status read_migrated(const Bytes& file, std::string* rows) {
  Bytes v3;
  VINLO_RETURN_IF_ERROR(migrate_file(file.data(), file.size(), WriteOptions{}, &v3));
  return read_whole(v3, rows);
}

// Every way each version is read: version 2 whole and migrated, version 3
// whole and through fetched ranges.
std::vector<Read> every_read(const Bytes& v2, const Bytes& v3) {
  return {[&v2](std::string* rows) { return read_whole(v2, rows); },
          [&v2](std::string* rows) { return read_migrated(v2, rows); },
          [&v3](std::string* rows) { return read_whole(v3, rows); },
          [&v3](std::string* rows) { return read_ranged(v3, rows); }};
}

const char* const kReadNames[] = {"version 2, whole", "version 2, migrated", "version 3, whole",
                                  "version 3, ranged"};

const char* name_of(Values values) { return values == Values::kInt64 ? "INT64" : "VARCHAR"; }

// The one list of the one row, which reads element 0: code 0 of the
// dictionary.
std::string one_list_rows(Values values) {
  CxxColumn element = values == Values::kInt64
                          ? builders::constant<int64_t>(INT64, full_count::kValue, 1)
                          : builders::strings_constant(VARCHAR, "", 1);
  return read_test::dump_morsel(builders::morsel({{"a", builders::array({0, 1}, std::move(element))}}));
}

// The committed fuzz seeds: the 2^32 - 1-element files of width-0 sections,
// which hung every read, in either version.
TEST(FullCountFixtures, ElementClaimsOfTheMostRows) {
  for (Values values : {Values::kInt64, Values::kVarchar}) {
    const std::string name = std::string("element-claims-4294967295-rows-zero-code-") +
                             (values == Values::kInt64 ? "int64" : "varchar") + ".vinlo";
    testing_support::keep_fixture("tests/fuzz/seeds/fuzz_v2/" + name,
                                  full_count::v2_one_list(values, Stored::kWidthZero, full_count::kMost));
    testing_support::keep_fixture("tests/fuzz/seeds/fuzz_read/" + name,
                                  full_count::v3_one_list(values, Stored::kWidthZero, full_count::kMost));
  }
}

// An ARRAY of one row over an element column of 2^32 - 1 rows, and of
// 2^32 - 1023, the fewest that wrapped the 32-bit step: each read keeps the
// one element its list reaches. Of width-0 sections only the kept values are
// read; the others are read to the last, a code at a time or a slot at a
// time, by the loops that wrapped. Under the sanitizer, where one such scan
// takes minutes, those files declare 2^20 - 1 and 2^20 - 1023 elements: the
// same loops end on last pieces of the same sizes, short of the wrap.
TEST(FullCount, ElementColumnsOfTheMostRowsReadTheirReachableRows) {
  struct Case {
    Stored stored;
    uint32_t count;
  };
  std::vector<Case> cases = {{Stored::kWidthZero, full_count::kMost},
                             {Stored::kWidthZero, full_count::kMost - 1022}};
  for (uint32_t count : kAddressSanitizer
                            ? std::vector<uint32_t>{(1u << 20) - 1, (1u << 20) - 1023}
                            : std::vector<uint32_t>{full_count::kMost, full_count::kMost - 1022}) {
    cases.push_back({Stored::kEveryValueRead, count});
  }
  for (Values values : {Values::kInt64, Values::kVarchar}) {
    const std::string expected = one_list_rows(values);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(values)) + " elements, " + std::to_string(c.count) +
                   (c.stored == Stored::kWidthZero ? " declared at width 0" : " declared, every one read"));
      const Bytes v2 = full_count::v2_one_list(values, c.stored, c.count);
      const Bytes v3 = full_count::v3_one_list(values, c.stored, c.count);
      EXPECT_LT(v2.size(), 80u << 10);
      const std::vector<Outcome> outcomes = read_in_children(every_read(v2, v3));
      for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(kReadNames[i]);
        const Outcome& o = outcomes[i];
        ASSERT_TRUE(o.ended) << "the read did not end within " << kDeadlineSeconds << " s";
        EXPECT_EQ(o.code, static_cast<int>(Code::Ok)) << o.text;
        EXPECT_EQ(std::string(o.text), expected);
      }
    }
  }
}

// A top-level column of 2^32 - 1 rows: a batch of that many rows needs a
// 16 GiB selection, which a process held to 2 GiB of address space cannot
// have. Each read is refused as OutOfMemory, at once.
TEST(FullCount, TopLevelColumnsOfTheMostRowsAreRefused) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit, and "
                    "without one the read would allocate and fill 16 GiB";
  }
  for (Values values : {Values::kInt64, Values::kVarchar}) {
    SCOPED_TRACE(name_of(values));
    const Bytes v2 = full_count::v2_rows(values, Stored::kWidthZero, full_count::kMost);
    const Bytes v3 = full_count::v3_rows(values, Stored::kWidthZero, full_count::kMost);
    const std::vector<Outcome> outcomes = read_in_children(every_read(v2, v3), uint64_t{2} << 30);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      SCOPED_TRACE(kReadNames[i]);
      const Outcome& o = outcomes[i];
      ASSERT_TRUE(o.ended) << "the read did not end within " << kDeadlineSeconds << " s";
      EXPECT_EQ(o.code, static_cast<int>(Code::OutOfMemory)) << o.text;
    }
  }
}

}  // namespace
