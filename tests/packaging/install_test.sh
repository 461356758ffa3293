#!/usr/bin/env bash
# install_test.sh BUILD_TREE EXAMPLE_SOURCE SCRATCH: installs BUILD_TREE into
# SCRATCH/prefix, builds the example (hello), and passthrough and memfs beside it, out
# of tree against the package, and runs hello: --help, a wrong command line, and a run ended by SIGTERM,
# which must unmount cleanly with the verifier clean.
set -euo pipefail
tree=$1 example=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$tree" --prefix "$scratch/prefix" > "$scratch/install.log" \
  || { cat "$scratch/install.log"; fail "cmake --install"; }
for f in include/tarvo/file_system.h include/tarvo/serve.h include/tarvo/platform/io.h \
         lib/cmake/Tarvo/TarvoConfig.cmake bin/tarvo; do
  [ -e "$scratch/prefix/$f" ] || fail "the package lacks $f"
done
cmake -S "$example" -B "$scratch/hello" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  > "$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure against the package"; }
cmake --build "$scratch/hello" -j2 > "$scratch/build.log" 2>&1 \
  || { cat "$scratch/build.log"; fail "build against the package"; }
hello=$scratch/hello/tarvo-hello
passthrough_source=$(dirname "$example")/passthrough
cmake -S "$passthrough_source" -B "$scratch/passthrough" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  > "$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure passthrough"; }
cmake --build "$scratch/passthrough" -j2 > "$scratch/build.log" 2>&1 \
  || { cat "$scratch/build.log"; fail "build passthrough against the package"; }
memfs_source=$(dirname "$example")/memfs
cmake -S "$memfs_source" -B "$scratch/memfs" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  > "$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure memfs"; }
cmake --build "$scratch/memfs" -j2 > "$scratch/build.log" 2>&1 \
  || { cat "$scratch/build.log"; fail "build memfs against the package"; }
"$scratch/memfs/tarvo-memfs" --help | grep -q "usage: tarvo-memfs \[POINT\]" || fail "memfs --help shows no usage"
status=0
"$scratch/passthrough/tarvo-passthrough" /nonexistent/dir 2> "$scratch/usage.err" || status=$?
[ "$status" = 1 ] || fail "passthrough of a missing directory exited $status, not 1"
grep -q "cannot open /nonexistent/dir as a directory" "$scratch/usage.err" || fail "no error"

"$hello" --help | grep -q "usage: tarvo-hello \[POINT\]" || fail "--help shows no usage"
status=0
"$hello" --threads 0 2> "$scratch/usage.err" || status=$?
[ "$status" = 64 ] || fail "a wrong command line exited $status, not 64"
grep -q -- "--threads takes a count from 1 to 64" "$scratch/usage.err" || fail "no usage error"

"$hello" M: 2> "$scratch/serve.err" &
pid=$!
# Waits for the program to say it serves (not a timing check: the limit
# only keeps a broken build from hanging the suite).
for _ in $(seq 1 600); do
  grep -q "serving at M:" "$scratch/serve.err" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "serving at M:" "$scratch/serve.err" || { cat "$scratch/serve.err"; fail "never served"; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
cat "$scratch/serve.err"
[ "$status" = 0 ] || fail "the served program exited $status after SIGTERM"
grep -q "tarvo-hello: unmounted M:." "$scratch/serve.err" || fail "no clean unmount"
grep -q "tarvo-hello: verifier: clean" "$scratch/serve.err" || fail "the verifier was not clean"
echo "hello built against the installed package and served cleanly"
