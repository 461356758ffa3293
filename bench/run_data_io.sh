#!/usr/bin/env bash
# Reads and writes of one 64 MiB file: memfs through the Tarvo driver on the
# hosted kernel, Linux FUSE (a file in memory, direct_io) and memcpy, in one
# run on this machine. 4 KiB random reads and writes with 1 and 8 threads
# (ops/s, p50, p99) and 1 MiB sequential reads and writes (GB/s), with the
# verifier's expensive checks off, then Tarvo's runs again with them on.
# Builds what it needs in build/bench (or $BUILD_DIR).
#   bash bench/run_data_io.sh [extra Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/build.sh
configure_bench
if ! fuse_found; then
    echo "!!! WARNING: libfuse 3 not found: no FUSE figures in this run." >&2
fi
build_bench data_io_bench
source bench/tables.sh
echo "All peers; Tarvo with the verifier's expensive checks off (TARVO_EXTRA_CHECKS=0)"
TARVO_EXTRA_CHECKS=0 "$dir/bench/data_io_bench" --benchmark_format=csv "$@" 2>/dev/null | data_table
echo "Tarvo again with the verifier's expensive checks on (TARVO_EXTRA_CHECKS=1, as every test runs)"
TARVO_EXTRA_CHECKS=1 "$dir/bench/data_io_bench" --benchmark_format=csv --benchmark_filter=Tarvo "$@" \
    2>/dev/null | data_table
