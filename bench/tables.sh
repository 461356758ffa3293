# Tables the benchmark scripts print from Google Benchmark's CSV output.
# Sourced by bench/run_roundtrip.sh, bench/run_open_close.sh,
# bench/run_data_io.sh and bench/run_directory_listing.sh.

# Prints one table from Google Benchmark's CSV: the run's name, round trips
# per second, median and p99 in microseconds, and any error.
table() {
    awk -F, '
        NR == 1 {
            for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }
            printf "  %-44s %14s %10s %10s\n", "run", "round trips/s", "p50 us", "p99 us"
            next
        }
        {
            name = $col["name"]; gsub(/"/, "", name)
            sub(/\/min_time:[^\/]*/, "", name); sub(/\/iterations:[^\/]*/, "", name)
            sub(/\/manual_time/, "", name)
            if ($col["error_occurred"] == "true") {
                msg = $col["error_message"]; gsub(/"/, "", msg)
                printf "  %-44s skipped: %s\n", name, msg
                next
            }
            printf "  %-44s %14.0f %10.1f %10.1f\n", name, $col["items_per_second"],
                   $col["p50_us"], $col["p99_us"]
        }'
}

# Prints the memory columns of the runs that report them: the driver's pool
# bytes and blocks per held handle, and the size of an open's pending entry.
memory_table() {
    awk -F, '
        NR == 1 {
            for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }
            printf "  %-44s %16s %16s %14s\n", "run", "bytes/handle", "blocks/handle", "pending entry"
            next
        }
        col["held_bytes_per_handle"] && $col["held_bytes_per_handle"] != "" && $col["error_occurred"] != "true" {
            name = $col["name"]; gsub(/"/, "", name)
            sub(/\/iterations:[^\/]*/, "", name); sub(/\/manual_time/, "", name)
            printf "  %-44s %16.0f %16.1f %14.0f\n", name, $col["held_bytes_per_handle"],
                   $col["held_blocks_per_handle"], $col["pending_entry_bytes"]
        }'
}

# Prints the data runs of bench/run_data_io.sh: operations per second, p50
# and p99 in microseconds for the random runs, GB/s for the sequential ones.
data_table() {
    awk -F, '
        NR == 1 {
            for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }
            printf "  %-44s %12s %10s %10s %10s\n", "run", "ops/s", "p50 us", "p99 us", "GB/s"
            next
        }
        {
            name = $col["name"]; gsub(/"/, "", name)
            sub(/\/iterations:[^\/]*/, "", name); sub(/\/manual_time/, "", name)
            if ($col["error_occurred"] == "true") {
                msg = $col["error_message"]; gsub(/"/, "", msg)
                printf "  %-44s skipped: %s\n", name, msg
                next
            }
            if ($col["GB_per_s"] > 0) {
                printf "  %-44s %12s %10s %10s %10.2f\n", name, "", "", "", $col["GB_per_s"]
            } else {
                printf "  %-44s %12.0f %10.1f %10.1f %10s\n", name, $col["ops_per_s"],
                       $col["p50_us"], $col["p99_us"], ""
            }
        }'
}

# Prints the listing runs of bench/run_directory_listing.sh: entries per
# second, the time of one whole listing and the calls it took.
listing_table() {
    awk -F, '
        NR == 1 {
            for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }
            printf "  %-36s %14s %12s %18s\n", "run", "entries/s", "ms/listing", "calls/listing"
            next
        }
        {
            name = $col["name"]; gsub(/"/, "", name)
            sub(/\/real_time/, "", name)
            if ($col["error_occurred"] == "true") {
                msg = $col["error_message"]; gsub(/"/, "", msg)
                printf "  %-36s skipped: %s\n", name, msg
                next
            }
            printf "  %-36s %14.0f %12.3f %18.0f\n", name, $col["entries_per_second"],
                   $col["real_time"], $col["calls_per_listing"]
        }'
}

# Prints the round-trip runs of bench/run_roundtrip.sh from CSV with
# repetitions: the median of each run (every run when there are no
# aggregates), with CPU time and context switches per round trip and the
# teardown time of the runs that report it.
roundtrip_table() {
    awk -F, '
        NR == 1 {
            for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }
            printf "  %-58s %12s %8s %8s %8s %8s %9s\n", "run", "rt/s", "p50 us", "p99 us",
                   "cpu us", "cs/rt", "down ms"
            next
        }
        {
            name = $col["name"]; gsub(/"/, "", name)
            if (name ~ /_(mean|stddev|cv)$/) next
            sub(/_median$/, "", name)
            sub(/\/min_time:[^\/]*/, "", name); sub(/\/iterations:[^\/]*/, "", name)
            sub(/\/repeats:[^\/]*/, "", name); sub(/\/manual_time/, "", name)
            if ($col["error_occurred"] == "true") {
                msg = $col["error_message"]; gsub(/"/, "", msg)
                printf "  %-58s skipped: %s\n", name, msg
                next
            }
            down = col["teardown_ms"] && $col["teardown_ms"] != "" ? sprintf("%9.1f", $col["teardown_ms"]) : ""
            printf "  %-58s %12.0f %8.1f %8.1f %8.1f %8.2f %9s\n", name, $col["items_per_second"],
                   $col["p50_us"], $col["p99_us"], $col["cpu_us_per_rt"], $col["switches_per_rt"], down
        }'
}

# From the CSV rows of two runs (the channel's, then FUSE's), prints
# "<what> R" with R = channel/FUSE of the given column for the run names
# matching the two patterns.
ratio_line() {
    local what=$1 column=$2 channel_csv=$3 channel_run=$4 fuse_csv=$5 fuse_run=$6
    local a b
    a=$(median_of "$channel_csv" "$channel_run" "$column")
    b=$(median_of "$fuse_csv" "$fuse_run" "$column")
    awk -v what="$what" -v a="$a" -v b="$b" 'BEGIN {
        if (a == "" || b == "" || b + 0 == 0) { printf "%s n/a\n", what; exit }
        printf "%s %.2f\n", what, a / b }'
}

# The median (or only) value of a column for the run whose name matches a
# pattern, in CSV from Google Benchmark.
median_of() {
    awk -F, -v run="$2" -v want="$3" '
        NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
        {
            name = $col["name"]; gsub(/"/, "", name)
            if (index(name, run) == 0 || name ~ /_(mean|stddev|cv)$/) next
            if (name ~ /_median$/) { median = $col[want] } else if (single == "") { single = $col[want] }
        }
        END { print (median != "" ? median : single) }' <<< "$1"
}
