#!/usr/bin/env bash
# Entries listed per second for a directory of 10, 1,000 and 100,000
# entries: memfs through the driver and the service library
# (NtQueryDirectoryFileEx with a 64 KiB buffer until the listing's end) and
# Linux FUSE's readdir of a directory of the same size, in the same run on
# the same machine. Builds what it needs in build/bench (or $BUILD_DIR).
#   bash bench/run_directory_listing.sh [extra Google Benchmark flags, not a filter]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build.sh
source bench/tables.sh

configure_bench
build_bench directory_listing_bench
if ! fuse_found; then
    echo "Linux FUSE: not measured (libfuse 3 is missing; Debian: apt-get install libfuse3-dev fuse3)." >&2
fi
echo "Directory listings (Tarvo: memfs through the driver; FUSE: readdir of the same size):"
"$dir/bench/directory_listing_bench" --benchmark_format=csv "$@" 2>/dev/null | listing_table
