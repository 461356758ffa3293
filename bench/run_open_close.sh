#!/usr/bin/env bash
# Open+close round trips per second, median and 99th-percentile latency on
# memfs (the driver's create, cleanup and close through the service library,
# 1, 2, 4 and 8 service threads) and Linux FUSE's open+release on the same
# machine in the same run (1, 2, 4 and 8 worker threads), both under the
# same closed loop of 8 application threads; then memfs's open+close with
# 10, 1,000 and 100,000 other files held open, and the driver's pool per
# held handle. Builds what it needs in build/bench (or $BUILD_DIR).
#   bash bench/run_open_close.sh [extra Google Benchmark flags, not a filter]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build.sh
source bench/tables.sh

configure_bench
targets=(open_close_bench)
fuse=""
if fuse_found; then
    targets+=(fuse_open_bench)
    fuse=yes
fi
build_bench "${targets[@]}"

# Two runs: the CSV output wants the same counters in every row.
bench="$dir/bench/open_close_bench"
echo "Tarvo, memfs (hosted kernel; NtCreateFile + NtClose: create, cleanup round trip, close record):"
"$bench" --benchmark_format=csv "$@" --benchmark_filter='MemFsOpenClose/' 2>/dev/null | table
echo
held=$("$bench" --benchmark_format=csv "$@" --benchmark_filter='MemFsOpenWithOpenFiles/' 2>/dev/null)
echo "Tarvo, memfs with other files held open (4 service threads):"
table <<< "$held"
echo
echo "Tarvo, the driver's pool (tag TARV) per held handle (FCB, CCB, names):"
memory_table <<< "$held"
echo
if [[ -n "$fuse" ]]; then
    echo "Linux FUSE (libfuse3 low-level; open() + close(): open, flush round trips, release):"
    "$dir/bench/fuse_open_bench" --benchmark_format=csv "$@" 2>/dev/null | table
else
    echo "Linux FUSE: not measured (libfuse 3 is missing; Debian: apt-get install libfuse3-dev fuse3)." >&2
fi
