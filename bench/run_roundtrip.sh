#!/usr/bin/env bash
# Request round trips per second, median and 99th-percentile latency: the
# Tarvo channel on the hosted kernel (1, 2, 4, 8 service threads, batching
# off and on) and Linux FUSE on the same machine (1, 2, 4, 8 worker threads),
# both under the same closed loop of 8 application threads. Builds what it
# needs in build/bench (or $BUILD_DIR), then prints both tables. A baseline
# that cannot be measured (libfuse 3 missing, no usable /dev/fuse) is
# announced on standard error before and after the tables.
#   bash bench/run_roundtrip.sh [extra Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${BUILD_DIR:-build/bench}
mkdir -p "$(dirname "$dir")"

missing_baseline=""
warn_baseline() {
    {
        echo
        echo "!!! WARNING: no Linux FUSE baseline in this run: $missing_baseline"
        echo "!!! The Tarvo figures $1 stand alone; nothing compares them with FUSE."
        echo
    } >&2
}

cmake -S . -B "$dir" -DTARVO_BENCH=ON -DBUILD_TESTING=OFF > "$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    exit 1
}
targets=(channel_roundtrip_bench)
if grep -q 'FUSE3_FOUND:INTERNAL=1' "$dir/CMakeCache.txt" 2>/dev/null; then
    targets+=(fuse_roundtrip_bench)
elif ! command -v pkg-config > /dev/null; then
    missing_baseline="pkg-config is not installed, so libfuse 3 cannot be found (Debian: apt-get install pkg-config libfuse3-dev fuse3)."
else
    missing_baseline="libfuse 3 is not installed (Debian: apt-get install libfuse3-dev fuse3)."
fi
if [[ -n "$missing_baseline" ]]; then
    warn_baseline below
fi
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}" > "$dir.build.log" 2>&1 || {
    tail -40 "$dir.build.log"
    exit 1
}

source bench/tables.sh

echo "Tarvo channel (hosted kernel; application -> dispatch -> park -> delivery thread -> service wait -> reply -> completion):"
"$dir/bench/channel_roundtrip_bench" --benchmark_format=csv "$@" 2>/dev/null | table
echo
if [[ -z "$missing_baseline" ]]; then
    echo "Linux FUSE (libfuse3 low-level getattr, attribute time-out 0, one stat() = one round trip):"
    fuse_table=$("$dir/bench/fuse_roundtrip_bench" --benchmark_format=csv "$@" 2>/dev/null | table)
    echo "$fuse_table"
    if grep -q "skipped:" <<< "$fuse_table"; then
        missing_baseline="the FUSE runs could not mount (see their 'skipped' lines: /dev/fuse and fusermount3 must be usable here)."
    fi
else
    echo "Linux FUSE: not measured."
fi
if [[ -n "$missing_baseline" ]]; then
    warn_baseline above
fi
