#!/usr/bin/env bash
# Builds Tarvo three ways and runs the suites: a plain build (all suites), an
# AddressSanitizer + UndefinedBehaviorSanitizer build (all suites) and a
# ThreadSanitizer build (the threaded suites: channel, concurrency, service,
# platform, core, mount and files). Each build lives in its own directory
# under build/ so reruns are incremental. First installs the packages the
# build needs when some are missing (apt-get, as root or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_packages.sh cmake g++ make libgtest-dev libgmock-dev googletest libbenchmark-dev

jobs=$(nproc)
failed=0

run_tree() {
  local name=$1 sanitize=$2 labels=$3
  local dir=build/$name
  echo "=== $name build ==="
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_SANITIZE="$sanitize" \
        -DBUILD_TESTING=ON -DTARVO_BENCH="$([ "$name" = plain ] && echo ON || echo OFF)" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
  echo "=== $name tests ==="
  local args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600)
  [ -n "$labels" ] && args+=(-L "$labels")
  ctest "${args[@]}"
}

mkdir -p build
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_tree plain "" "" || failed=1
run_tree asan "address,undefined" "" || failed=1
run_tree tsan "thread" "channel|concurrency|service|platform|core|mount|files" || failed=1

if ((failed)); then
  echo "Some builds or suites failed."
  exit 1
fi
echo "All builds and suites passed."
