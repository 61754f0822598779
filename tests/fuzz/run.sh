#!/usr/bin/env bash
# Runs every fuzz target in the build folder for a bounded time. Seeds come from
# tests/fuzz/seeds/<target>/ when present; what a run finds goes to a scratch corpus.
# An input that runs longer than the time limit (seconds) fails the run as a hang: the
# slowest seed takes about 2 s in this build, and libFuzzer would wait 1,200 s.
set -euo pipefail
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
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout="$limit" -print_final_stats=1 -rss_limit_mb=4096 \
    -malloc_limit_mb=2048 \
    "$corpus" "${seeds[@]}" 2>"$build/$name.log" || { tail -50 "$build/$name.log"; exit 1; }
  grep -E 'stat::number_of_executed_units' "$build/$name.log" || true
done
[ "$found" = 1 ] || echo "fuzz: no targets yet"
