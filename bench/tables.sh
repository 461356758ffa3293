# Tables the benchmark scripts print from Google Benchmark's CSV output.
# Sourced by bench/run_roundtrip.sh, bench/run_open_close.sh,
# bench/run_data_io.sh and bench/run_directory_listing.sh.

# Prints one table from Google Benchmark's CSV on standard input:
#   print_table WIDTH [--only COUNTER] COLUMN...
# Each row is a run, named in WIDTH characters without the options Google
# Benchmark appends (/min_time:, /iterations:, /repeats:, /manual_time,
# /real_time); of repeated runs only the median row is kept (every row when
# there are no aggregates). A failed run shows its error. Each COLUMN is
# "heading:counter:format[:condition]": the counter's value in the printf
# format, blank where the run has none; the condition "+OTHER" shows it only
# where counter OTHER is above 0, "-OTHER" only where it is not. --only
# keeps just the runs that report COUNTER, without the failed ones.
print_table() {
    local width=$1 only=""
    shift
    if [[ ${1-} == --only ]]; then
        only=$2
        shift 2
    fi
    local IFS='|'
    awk -F, -v width="$width" -v only="$only" -v given="$*" '
        function value(counter) { return (counter in col) ? $col[counter] : "" }
        BEGIN {
            n = split(given, columns, "|")
            for (i = 1; i <= n; i++) {
                split(columns[i], part, ":")
                heading[i] = part[1]; counter[i] = part[2]; format[i] = part[3]; condition[i] = part[4]
                blank[i] = format[i]; sub(/\..*$/, "s", blank[i]); sub(/[a-z]$/, "s", blank[i])
            }
        }
        NR == 1 {
            for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }
            printf "  %-" width "s", "run"
            for (i = 1; i <= n; i++) printf " " blank[i], heading[i]
            printf "\n"
            next
        }
        {
            name = $col["name"]; gsub(/"/, "", name)
            if (name ~ /_(mean|stddev|cv)$/) next
            sub(/_median$/, "", name)
            gsub(/\/(min_time|iterations|repeats):[^\/]*/, "", name)
            gsub(/\/(manual_time|real_time)/, "", name)
            failed = $col["error_occurred"] == "true"
            if (only != "" && (failed || value(only) == "")) next
            if (failed) {
                msg = $col["error_message"]; gsub(/"/, "", msg)
                printf "  %-" width "s skipped: %s\n", name, msg
                next
            }
            printf "  %-" width "s", name
            for (i = 1; i <= n; i++) {
                v = value(counter[i]); c = condition[i]
                show = v != ""
                if (c ~ /^\+/) show = show && value(substr(c, 2)) + 0 > 0
                if (c ~ /^-/) show = show && !(value(substr(c, 2)) + 0 > 0)
                if (show) printf " " format[i], v; else printf " " blank[i], ""
            }
            printf "\n"
        }'
}

# Round trips per second, median and p99 in microseconds.
table() {
    print_table 44 "round trips/s:items_per_second:%14.0f" "p50 us:p50_us:%10.1f" "p99 us:p99_us:%10.1f"
}

# The memory columns of the runs that report them: the driver's pool bytes
# and blocks per held handle, and the size of an open's pending entry.
memory_table() {
    print_table 44 --only held_bytes_per_handle "bytes/handle:held_bytes_per_handle:%16.0f" \
        "blocks/handle:held_blocks_per_handle:%16.1f" "pending entry:pending_entry_bytes:%14.0f"
}

# The data runs of bench/run_data_io.sh: operations per second, p50 and p99
# in microseconds for the random runs, GB/s for the sequential ones.
data_table() {
    print_table 44 "ops/s:ops_per_s:%12.0f:-GB_per_s" "p50 us:p50_us:%10.1f:-GB_per_s" \
        "p99 us:p99_us:%10.1f:-GB_per_s" "GB/s:GB_per_s:%10.2f:+GB_per_s"
}

# The listing runs of bench/run_directory_listing.sh: entries per second,
# the time of one whole listing and the calls it took.
listing_table() {
    print_table 36 "entries/s:entries_per_second:%14.0f" "ms/listing:real_time:%12.3f" \
        "calls/listing:calls_per_listing:%18.0f"
}

# The round-trip runs of bench/run_roundtrip.sh, with CPU time and context
# switches per round trip and the teardown's wall and CPU time (the tearing
# thread's) of the runs that report them.
roundtrip_table() {
    print_table 58 "rt/s:items_per_second:%12.0f" "p50 us:p50_us:%8.1f" "p99 us:p99_us:%8.1f" \
        "cpu us:cpu_us_per_rt:%8.1f" "cs/rt:switches_per_rt:%8.2f" "down ms:teardown_ms:%9.1f" \
        "down cpu ms:teardown_cpu_ms:%12.1f"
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
