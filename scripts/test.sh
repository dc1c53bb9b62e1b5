#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the fuzz targets for a bounded
# time (clang, ASan+UBSan), the test suites in an optimised build, and the test suites again
# under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase's start, in seconds since the script began: where the time of a run goes.
phase() { echo "== $1 (${SECONDS} s)"; }
phase "installing what is missing"
bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${VANDREL_FUZZ_SECONDS:-60}
# Line tables are all a failing test's backtrace needs; full debug information costs a fifth of the
# compile time of the coroutine-heavy files.
line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1")

phase "fuzz build"
# Fuzzing: every target at once, each for a bounded time, seeded from fuzz/corpus.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DVANDREL_FUZZ=ON -DVANDREL_TESTS=OFF "${line_tables[@]}" >/dev/null
cmake --build build/fuzz --target fuzz_targets -j "$jobs"
phase "fuzzing"
pids=()
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work="build/fuzz/corpus-$name"
  mkdir -p "$work"
  seeds="fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/$name-" "$work" $seeds >"build/fuzz/$name.log" 2>&1 &
  pids+=("$!:$name")
done
fuzz_failed=0
for entry in "${pids[@]}"; do
  if ! wait "${entry%%:*}"; then
    echo "fuzz target ${entry#*:} failed:"; tail -n 40 "build/fuzz/${entry#*:}.log"; fuzz_failed=1
  else
    echo "fuzz target ${entry#*:}: $(grep -m1 'stat::number_of_executed_units' "build/fuzz/${entry#*:}.log" || echo done)"
  fi
done
[ "$fuzz_failed" = 0 ] || exit 1

phase "optimised build"
# Optimised build with benchmarks, then the sanitizer build; the tests run in both.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_BENCH=ON "${line_tables[@]}" >/dev/null
cmake --build build/release -j "$jobs"
phase "optimised tests"
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300

phase "sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANDREL_SANITIZE=ON "${line_tables[@]}" >/dev/null
cmake --build build/asan -j "$jobs"
phase "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600
phase "done"
