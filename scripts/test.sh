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

# The three trees are configured and built at once: fuzz targets (clang, ASan+UBSan), the optimised
# build, and the sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer); the benchmarks are no
# test and are built by hand (-DVANDREL_BENCH=ON, see README). Their compiles share as many slots as
# there are cores (scripts/build-slot), so that none of the trees' tails leaves cores idle. A launcher already set (a compiler cache) runs inside the slot.
phase "configuring"
slot="$PWD/scripts/build-slot"
launch="$slot${CMAKE_CXX_COMPILER_LAUNCHER:+;$CMAKE_CXX_COMPILER_LAUNCHER}"
launchers=(-DCMAKE_C_COMPILER_LAUNCHER="$launch" -DCMAKE_CXX_COMPILER_LAUNCHER="$launch"
  -DCMAKE_C_LINKER_LAUNCHER="$slot" -DCMAKE_CXX_LINKER_LAUNCHER="$slot")
trees=(fuzz release asan)
declare -A configure=(
  [fuzz]="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVANDREL_FUZZ=ON -DVANDREL_TESTS=OFF"
  [release]="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
  [asan]="-DCMAKE_BUILD_TYPE=Debug -DVANDREL_SANITIZE=ON"
)
declare -A targets=([fuzz]="--target fuzz_targets" [release]="" [asan]="")
mkdir -p build
# Runs one step for every tree at once, its output in build/<tree>-<step>.log; a failure shows its log.
each_tree() {
  local step=$1 tree failed=0
  local -A pids=()
  for tree in "${trees[@]}"; do
    "$step" "$tree" >"build/$tree-$step.log" 2>&1 &
    pids[$tree]=$!
  done
  for tree in "${trees[@]}"; do
    if ! wait "${pids[$tree]}"; then
      echo "$step of build/$tree failed:"
      grep -A 30 -m 5 -E '^FAILED|error:|CMake Error' "build/$tree-$step.log" || tail -n 60 "build/$tree-$step.log"
      failed=1
    fi
  done
  return $failed
}
configure_tree() {
  # shellcheck disable=SC2086
  cmake -S . -B "build/$1" -G Ninja ${configure[$1]} "${launchers[@]}" "${line_tables[@]}"
}
# CTest would run two tests of one name both, and report them as one.
check_test_names() {
  local twice
  twice=$(ctest --test-dir "build/$1" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort | uniq -d)
  [ -z "$twice" ] || { echo "build/$1 has tests of the same name: $twice"; return 1; }
}
# Each tree's tests run as soon as its build is done, beside the rest of the other builds: most of them
# wait on sockets and processes, and the compiles take the cores they leave.
declare -A test_phase=([release]="optimised tests" [asan]="sanitizer tests")
declare -A test_timeout=([release]=300 [asan]=600)
build_tree() {
  # shellcheck disable=SC2086
  cmake --build "build/$1" ${targets[$1]} -j "$jobs" || return 1
  [ "$1" != fuzz ] || return 0
  check_test_names "$1" || return 1
  echo "== ${test_phase[$1]} (${SECONDS} s)" >&3
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build/$1" --output-on-failure -j "$jobs" --timeout "${test_timeout[$1]}" >"build/$1-tests.log" 2>&1
  then
    echo "${test_phase[$1]} failed:" >&3; cat "build/$1-tests.log" >&3; return 1
  fi
  echo "${test_phase[$1]}: $(grep -m1 'tests passed' "build/$1-tests.log") ($(grep -m1 'Total Test time' "build/$1-tests.log"))" >&3
}
each_tree configure_tree
phase "building"
VANDREL_SLOT_DIR=$(mktemp -d)
export VANDREL_SLOT_DIR VANDREL_BUILD_SLOTS=$jobs
# Gone however the script ends: a failed build, an interrupt or the end.
trap 'rm -rf "$VANDREL_SLOT_DIR"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The phases of the background builds reach the script's own output through descriptor 3.
exec 3>&1
each_tree build_tree
rm -rf "$VANDREL_SLOT_DIR"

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

phase "done"
