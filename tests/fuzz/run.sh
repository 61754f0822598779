#!/usr/bin/env bash
# Runs every fuzz target in the build folder for a bounded time. Seeds come from
# tests/fuzz/seeds/<target>/ when present; what a run finds goes to a scratch corpus.
# An input that runs longer than the time limit (seconds) fails the run as a hang: the
# slowest seed takes 1 to 2 s in this build (4 s on a machine loaded past its
# processors), and libFuzzer would wait 1,200 s. What a
# file may declare takes longer than that, legitimately; each pass of a target over an
# input reads only as far as an allowance of work sized well under the limit
# (fuzz_support.h, whose FUZZ_REPORT_WORK=1 prints what an input uses of it).
#
# A reader allocates what a file declares, and a one-byte change of a few hundred bytes
# may declare gigabytes that the format allows (a list's offset into an element column
# of 2^32 - 1 rows): here an allocation above 1 GiB fails, as it would in a process
# with less memory, and the read must end in OutOfMemory, never in a crash. Memory a
# file claims without backing it is refused before anything is sized, which the crafted
# size tests hold to a bound.
set -euo pipefail
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1:max_allocation_size_mb=1024"
build=$1
seconds=${2:-20}
limit=30
here=$(cd "$(dirname "$0")" && pwd)
found=0
for bin in "$build"/fuzz_*; do
  [ -x "$bin" ] || continue
  found=1
  name=$(basename "$bin")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$here/seeds/$name" ] && seeds+=("$here/seeds/$name")
  # Each seed once first, as committed: read in full, within its share of a
  # pass's allowance (fuzz_support.h, kSeedShareMax), or the run fails.
  if [ ${#seeds[@]} -gt 0 ]; then
    FUZZ_CHECK_SEED=1 "$bin" -detect_leaks=0 -timeout="$limit" -rss_limit_mb=4096 -malloc_limit_mb=2048 \
      "${seeds[0]}"/* >"$build/$name.seeds.log" 2>&1 || { tail -50 "$build/$name.seeds.log"; exit 1; }
  fi
  # And the inputs that no seed may be, under tests/fuzz/past_share/<target>/
  # (made by the tests' generators): each read past a seed's share, or cut
  # short. The check must end the target on every one, with its own message.
  for input in "$here/past_share/$name"/*; do
    [ -f "$input" ] || continue
    log="$build/$name.past_share.log"
    if FUZZ_CHECK_SEED=1 "$bin" -detect_leaks=0 -timeout="$limit" -rss_limit_mb=4096 -malloc_limit_mb=2048 \
        "$input" >"$log" 2>&1 || ! grep -q 'a seed must be read in full within its share' "$log"; then
      tail -50 "$log"
      echo "fuzz: $name: FUZZ_CHECK_SEED took $(basename "$input") for a seed"
      exit 1
    fi
  done
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout="$limit" -print_final_stats=1 -rss_limit_mb=4096 \
    -malloc_limit_mb=2048 \
    "$corpus" "${seeds[@]}" 2>"$build/$name.log" || { tail -50 "$build/$name.log"; exit 1; }
  grep -E 'stat::number_of_executed_units' "$build/$name.log" || true
done
[ "$found" = 1 ] || echo "fuzz: no targets yet"
