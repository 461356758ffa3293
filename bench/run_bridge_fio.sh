#!/usr/bin/env bash
# One fio job (4 KiB random reads and writes, 70/30, psync, on a 32 MiB
# file, for a fixed time with 1 and 4 jobs) on four directories in one run
# on this machine:
#   tmpfs            the data itself, no FUSE (the ceiling)
#   libfuse          a plain libfuse passthrough of a tmpfs directory
#                    (bench/fuse_passthrough.cpp, direct I/O)
#   bridge           tarvo mount --fuse over passthrough of a tmpfs
#                    directory: the same data behind FUSE, the hosted Nt
#                    API, the driver, the channel and the service
#   bridge memfs     tarvo mount --fuse serving memfs
# It prints IOPS and mean latency of reads and writes for each. The
# bridges serve with 4 worker threads, and their hosted kernel runs with
# the verifier's expensive checks off, as in the other benchmarks
# (TARVO_EXTRA_CHECKS=1 measures them with the checks on, as every test
# runs). Builds what it needs in build/bench (or $BUILD_DIR); needs fio,
# fuse3 and libfuse3-dev.
#   bash bench/run_bridge_fio.sh [seconds per run, default 5]
# RW=randwrite runs 4 KiB random writes alone instead (fio then lays out
# no file first).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-5}
rw=${RW:-randrw}
export TARVO_EXTRA_CHECKS=${TARVO_EXTRA_CHECKS:-0}
command -v fio > /dev/null || { echo "!!! fio is not installed (Debian: fio)" >&2; exit 1; }
[ -w /dev/fuse ] || { echo "!!! /dev/fuse is not usable here: no FUSE figures" >&2; exit 1; }
command -v python3 > /dev/null || { echo "!!! python3 is needed to read fio's figures" >&2; exit 1; }

source bench/build.sh
configure_bench
build_bench tarvo fuse_passthrough || {
    echo "!!! tarvo or bench/fuse_passthrough did not build (is libfuse3-dev installed?)" >&2
    exit 1
}

work=$(mktemp -d /dev/shm/tarvo-fio.XXXXXX)
pids=()
cleanup() {
    for m in "$work"/mnt-*; do
        mountpoint -q "$m" 2>/dev/null && fusermount3 -u "$m"
    done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# wait_mounted DIR: until DIR is a mount point (at most 30 s).
wait_mounted() {
    for _ in $(seq 1 300); do
        mountpoint -q "$1" && return 0
        sleep 0.1
    done
    echo "!!! $1 never mounted" >&2
    exit 1
}

mkdir -p "$work/tmpfs" "$work/libfuse-data" "$work/bridge-data" "$work/mnt-libfuse" \
    "$work/mnt-bridge" "$work/mnt-memfs"
"$dir/bench/fuse_passthrough" "$work/libfuse-data" "$work/mnt-libfuse" -f 2> "$work/libfuse.err" &
pids+=($!)
"$dir/tools/tarvo" mount M: --fuse "$work/mnt-bridge" \
    --file-system "passthrough:$work/bridge-data" --threads 4 > /dev/null 2> "$work/bridge.err" &
pids+=($!)
"$dir/tools/tarvo" mount M: --fuse "$work/mnt-memfs" --threads 4 > /dev/null 2> "$work/memfs.err" &
pids+=($!)
wait_mounted "$work/mnt-libfuse"
wait_mounted "$work/mnt-bridge"
wait_mounted "$work/mnt-memfs"

# run NAME DIR JOBS: the job, and one line of figures.
run() {
    local name=$1 target=$2 jobs=$3
    fio --name=bench --directory="$target" --size=32m --bs=4k --rw="$rw" --rwmixread=70 \
        --ioengine=psync --numjobs="$jobs" --time_based --runtime="$seconds" \
        --ramp_time=1 --randseed=1234 --group_reporting --output-format=json \
        > "$work/$name-$jobs.json"
    python3 - "$name" "$jobs" "$work/$name-$jobs.json" <<'EOF'
import json, sys
name, jobs, path = sys.argv[1], sys.argv[2], sys.argv[3]
job = json.load(open(path))["jobs"][0]
r, w = job["read"], job["write"]
print(f"  {name:<14} {jobs:>4} {r['iops']:>12.0f} {r['clat_ns']['mean'] / 1000:>10.1f}"
      f" {w['iops']:>12.0f} {w['clat_ns']['mean'] / 1000:>10.1f}")
EOF
}

echo "fio: 4 KiB $rw (reads 70% of a mix), psync, 32 MiB per job, ${seconds} s per run;" \
    "bridges with TARVO_EXTRA_CHECKS=$TARVO_EXTRA_CHECKS"
printf "  %-14s %4s %12s %10s %12s %10s\n" "on" "jobs" "read IOPS" "read us" "write IOPS" "write us"
for jobs in 1 4; do
    run tmpfs "$work/tmpfs" "$jobs"
    run libfuse "$work/mnt-libfuse" "$jobs"
    run bridge "$work/mnt-bridge" "$jobs"
    run "bridge memfs" "$work/mnt-memfs" "$jobs"
done
