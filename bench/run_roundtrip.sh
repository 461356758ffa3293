#!/usr/bin/env bash
# Request round trips through the Tarvo channel on the hosted kernel and
# through Linux FUSE on the same machine, in one run: 1 application thread
# and 1 service thread (latency p50 and p99, CPU time and context switches
# per round trip), 8 and 8 (round trips per second), and 1 and 1 with 1,000
# and 10,000 other requests parked on the channel (latency as the parked
# list grows, and the teardown of such a volume). Every run is repeated
# (REPEATS, 5 by default) and the median is shown. The channel is measured
# with the verifier's expensive checks off (TARVO_EXTRA_CHECKS=0), then
# once more with them on. Builds what it needs in build/bench (or
# $BUILD_DIR, a Release build) and ends with the two ratio lines. A
# baseline that cannot be measured (libfuse 3 missing, no usable
# /dev/fuse) is announced on standard error before and after the tables.
#   bash bench/run_roundtrip.sh [extra Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/build.sh

missing_baseline=""
warn_baseline() {
    {
        echo
        echo "!!! WARNING: no Linux FUSE baseline in this run: $missing_baseline"
        echo "!!! The Tarvo figures $1 stand alone; nothing compares them with FUSE."
        echo
    } >&2
}

configure_bench -DCMAKE_BUILD_TYPE=Release
targets=(channel_roundtrip_bench)
if fuse_found; then
    targets+=(fuse_roundtrip_bench)
elif ! command -v pkg-config > /dev/null; then
    missing_baseline="pkg-config is not installed, so libfuse 3 cannot be found (Debian: apt-get install pkg-config libfuse3-dev fuse3)."
else
    missing_baseline="libfuse 3 is not installed (Debian: apt-get install libfuse3-dev fuse3)."
fi
if [[ -n "$missing_baseline" ]]; then
    warn_baseline below
fi
build_bench "${targets[@]}"

source bench/tables.sh

repeats=${REPEATS:-5}
flags=(--benchmark_format=csv --benchmark_repetitions="$repeats"
       --benchmark_report_aggregates_only=true "$@")

echo "Tarvo channel, verifier's expensive checks off (TARVO_EXTRA_CHECKS=0)"
echo "(application -> dispatch -> park -> service wait -> reply -> completion; median of $repeats):"
channel_csv=$(TARVO_EXTRA_CHECKS=0 "$dir/bench/channel_roundtrip_bench" "${flags[@]}" 2>/dev/null)
roundtrip_table <<< "$channel_csv"
echo
fuse_csv=""
if [[ -z "$missing_baseline" ]]; then
    echo "Linux FUSE (libfuse3 low-level getattr, attribute time-out 0, one stat() = one round trip; median of $repeats):"
    fuse_csv=$("$dir/bench/fuse_roundtrip_bench" "${flags[@]}" 2>/dev/null)
    fuse_table=$(roundtrip_table <<< "$fuse_csv")
    echo "$fuse_table"
    if grep -q "skipped:" <<< "$fuse_table"; then
        missing_baseline="the FUSE runs could not mount (see their 'skipped' lines: /dev/fuse and fusermount3 must be usable here)."
        fuse_csv=""
    fi
else
    echo "Linux FUSE: not measured."
fi
echo
echo "Tarvo channel again with the verifier's expensive checks on (TARVO_EXTRA_CHECKS=1, as every test runs):"
checked_csv=$(TARVO_EXTRA_CHECKS=1 "$dir/bench/channel_roundtrip_bench" --benchmark_format=csv \
    --benchmark_filter='parked:0/' "$@" 2>/dev/null)
roundtrip_table <<< "$checked_csv"
echo
if [[ -n "$missing_baseline" ]]; then
    warn_baseline above
fi
one='service_threads:1/app_threads:1/batching:0/parked:0'
eight='service_threads:8/app_threads:8/batching:0/parked:0'
if [[ -n "$fuse_csv" ]]; then
    echo "(with checks on: $(ratio_line "latency ratio channel/FUSE 1x1:" p50_us "$checked_csv" "$one" \
        "$fuse_csv" worker_threads:1/app_threads:1), $(ratio_line "throughput ratio channel/FUSE 8x8:" \
        items_per_second "$checked_csv" "$eight" "$fuse_csv" worker_threads:8/app_threads:8))"
    ratio_line "latency ratio channel/FUSE 1x1:" p50_us "$channel_csv" "$one" "$fuse_csv" \
        worker_threads:1/app_threads:1
    ratio_line "throughput ratio channel/FUSE 8x8:" items_per_second "$channel_csv" "$eight" \
        "$fuse_csv" worker_threads:8/app_threads:8
else
    echo "latency ratio channel/FUSE 1x1: n/a"
    echo "throughput ratio channel/FUSE 8x8: n/a"
fi
