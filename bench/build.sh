# How the benchmark scripts build what they run. Sourced by the
# bench/run_*.sh scripts from the repository's root; sets dir to the
# benchmark tree, build/bench or $BUILD_DIR.

dir=${BUILD_DIR:-build/bench}

# configure_bench [CMAKE ARGUMENTS...]: configures the benchmark tree (the
# benchmarks on, the tests off). On failure shows the log and fails.
configure_bench() {
    mkdir -p "$(dirname "$dir")"
    cmake -S . -B "$dir" -DTARVO_BENCH=ON -DBUILD_TESTING=OFF "$@" > "$dir.configure.log" 2>&1 || {
        cat "$dir.configure.log"
        return 1
    }
}

# build_bench TARGET...: builds the targets with $JOBS jobs (4 by default:
# the machine is shared). On failure shows the end of the log and fails.
build_bench() {
    cmake --build "$dir" -j "${JOBS:-4}" --target "$@" > "$dir.build.log" 2>&1 || {
        tail -40 "$dir.build.log"
        return 1
    }
}

# Whether the configured tree found libfuse 3, and so builds the FUSE peers.
fuse_found() {
    grep -q 'FUSE3_FOUND:INTERNAL=1' "$dir/CMakeCache.txt" 2>/dev/null
}
