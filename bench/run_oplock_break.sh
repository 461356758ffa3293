#!/usr/bin/env bash
# The extra latency an oplock break adds to a conflicting open: memfs
# mounted with oplocks on the hosted kernel, an open for reading with no
# oplock held and with a level 1 or a batch oplock held by a thread that
# acknowledges the break as soon as it arrives (p50, p99 and mean per open,
# then each held run's difference from the run without). The verifier's
# expensive checks are off (TARVO_EXTRA_CHECKS=0). Builds what it needs in
# build/bench (or $BUILD_DIR).
#   bash bench/run_oplock_break.sh [extra Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${BUILD_DIR:-build/bench}
mkdir -p "$(dirname "$dir")"
cmake -S . -B "$dir" -DTARVO_BENCH=ON -DBUILD_TESTING=OFF > "$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    exit 1
}
cmake --build "$dir" -j 4 --target oplock_break_bench > "$dir.build.log" 2>&1 || {
    tail -40 "$dir.build.log"
    exit 1
}
source bench/tables.sh
csv=$(TARVO_EXTRA_CHECKS=0 "$dir/bench/oplock_break_bench" --benchmark_format=csv "$@" 2>/dev/null)
echo "Conflicting opens on memfs with oplocks; the verifier's expensive checks off (TARVO_EXTRA_CHECKS=0)"
print_table 30 "p50 us:p50_us:%10.1f" "p99 us:p99_us:%10.1f" "mean us:mean_us:%10.1f" \
    "failed:failed:%8.0f" <<< "$csv"
echo
echo "The break's extra latency per open (the held run minus held:0), microseconds:"
for held in "1 level 1" "2 batch"; do
    line="  ${held#* }:"
    for column in p50_us p99_us mean_us; do
        base=$(median_of "$csv" "held:0/" "$column")
        with=$(median_of "$csv" "held:${held%% *}/" "$column")
        line+=$(awk -v c="${column%_us}" -v a="$with" -v b="$base" \
            'BEGIN { if (a == "" || b == "") printf " %s n/a", c; else printf " %s %+.1f", c, a - b }')
    done
    echo "$line"
done
