#!/usr/bin/env bash
# Builds Tarvo three ways and runs the suites: a plain build (all suites,
# and the benchmarks built), an AddressSanitizer + UndefinedBehaviorSanitizer
# build (all suites) and a ThreadSanitizer build (the threaded suites, by
# the labels below). Each build lives in its own directory under build/ so
# reruns are incremental. First installs the packages the build needs when
# some are missing (apt-get, as root or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

# The labels of the threaded suites, which also run under ThreadSanitizer:
# add a label here when its suites start threads of their own.
tsan_labels=(channel concurrency service platform core mount files io information directories locks fsctl)

bash scripts/install_packages.sh cmake g++ make libgtest-dev libgmock-dev googletest libbenchmark-dev

# The sanitizer trees compile at -O1 with line tables only: the level the
# sanitizers are meant for, every report still naming file and line, at
# about half the compile time of -O2 with full debug information.
sanitizer_flags="-O1 -g1 -DNDEBUG"

jobs=$(nproc)
failed=0
mkdir -p build

# run_tree NAME SANITIZERS LABELS [CMAKE ARGUMENTS...]: LABELS is empty for
# every suite, or labels separated by spaces.
run_tree() {
  local name=$1 sanitize=$2 labels=$3
  shift 3
  local dir=build/$name start=$SECONDS
  echo "=== $name build ==="
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_SANITIZE="$sanitize" \
        -DBUILD_TESTING=ON -DTARVO_TEST_LABELS="${labels// /;}" "$@" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  local targets=()
  [ -n "$labels" ] && targets=(--target tarvo_tests)
  cmake --build "$dir" -j "$jobs" "${targets[@]}" || return 1
  echo "=== $name tests (built in $((SECONDS - start)) s) ==="
  start=$SECONDS
  local args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600)
  [ -n "$labels" ] && args+=(-L "^(${labels// /|})\$")
  local status=0
  ctest "${args[@]}" || status=1
  echo "=== $name tests ran in $((SECONDS - start)) s ==="
  return $status
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The plain tree keeps -O2 but line tables only: backtraces still name file
# and line, and the build takes about an eighth less time than with full
# debug information.
run_tree plain "" "" -DTARVO_BENCH=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" || failed=1
run_tree asan "address,undefined" "" -DTARVO_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_flags" || failed=1
run_tree tsan "thread" "${tsan_labels[*]}" -DTARVO_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_flags" || failed=1

if ((failed)); then
  echo "Some builds or suites failed."
  exit 1
fi
echo "All builds and suites passed in $SECONDS s."
