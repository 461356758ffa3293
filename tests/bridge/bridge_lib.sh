# What the bridge suites share (sourced by bridge_test.sh): skipping where
# FUSE cannot run, starting `tarvo mount M: --fuse DIR` and stopping it with
# fusermount3 -u (tarvo must then unmount cleanly with the verifier clean),
# the tmpfs directory the bridged results are compared with, and running a
# group of steps on both.
skip() { echo "SKIPPED: $*" >&2; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# check_fuse TARVO SCRATCH: skips (exit 77), saying why, where the bridge
# cannot run here.
check_fuse() {
  [ -c /dev/fuse ] && [ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "no usable /dev/fuse on this machine"
  command -v fusermount3 > /dev/null || skip "fusermount3 is not installed (Debian: fuse3)"
  # A command line refused before anything runs tells whether --fuse is built.
  if "$1" mount M: --fuse "$2/fuse" --threads 0 2>&1 | grep -q "built without libfuse"; then
    skip "tarvo was built without libfuse 3"
  fi
}

# need PROGRAM...: skips where a program the steps run is not installed.
need() {
  local p
  for p in "$@"; do
    command -v "$p" > /dev/null || skip "$p is not installed (.ci/run installs it)"
  done
}

# start_bridge DIR [mount options]: tarvo mount M: --fuse DIR in the
# background (its pid in $pid), waiting until DIR is mounted; the limit
# only keeps a broken bridge from hanging the suite.
start_bridge() {
  local dir=$1
  shift
  mkdir -p "$dir"
  "$tarvo" mount M: --fuse "$dir" "$@" > "$scratch/tarvo.out" 2> "$scratch/tarvo.err" &
  pid=$!
  for _ in $(seq 1 300); do
    mountpoint -q "$dir" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! mountpoint -q "$dir"; then
    wait "$pid"
    cat "$scratch/tarvo.err"
    grep -q "libfuse could not mount" "$scratch/tarvo.err" && skip "FUSE mounts are not allowed here"
    fail "the bridge never mounted"
  fi
}

# stop_bridge DIR: fusermount3 -u, then tarvo must unmount M: cleanly and
# its verifier find nothing.
stop_bridge() {
  fusermount3 -u "$1"
  local status=0
  wait "$pid" || status=$?
  cat "$scratch/tarvo.err"
  [ "$status" = 0 ] || fail "tarvo exited $status after fusermount3 -u"
  grep -q "The bridge at $1 ended; unmounted M:." "$scratch/tarvo.out" || fail "no clean unmount"
  grep -q "Verifier: clean" "$scratch/tarvo.err" || fail "the verifier was not clean"
}

# make_tmpfs_dir: a fresh directory on tmpfs (in $tmpfs), removed on exit;
# the scratch directory where /dev/shm is no tmpfs, said so.
make_tmpfs_dir() {
  if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ]; then
    tmpfs=$(mktemp -d /dev/shm/tarvo-bridge.XXXXXX)
    trap 'rm -rf "$tmpfs"' EXIT
  else
    echo "note: /dev/shm is no tmpfs here; comparing with $scratch/host instead" >&2
    tmpfs=$scratch/host
    mkdir -p "$tmpfs"
  fi
}

# run CMD...: one line with what it did, its exit status and its error
# message (so the errno too), with the directory under test ($d) as DIR.
run() {
  local said status
  said=$("$@" 2>&1 > /dev/null)
  status=$?
  echo "$* -> $status $said" | sed "s|$d|DIR|g"
}

# compare GROUP [mount options]: runs the steps of GROUP (a function taking
# the directory as $d) on tmpfs and on the bridged volume, and fails when
# their outputs differ. When $on_bridge names a function, it runs too while
# the volume is mounted, with the volume's root as $d, its output in
# $scratch/on_bridge.txt.
compare() {
  local group=$1
  shift
  make_tmpfs_dir
  mkdir -p "$tmpfs/$group"
  d=$tmpfs/$group "$group" > "$scratch/$group.tmpfs.txt" 2>&1
  start_bridge "$scratch/fuse" "$@"
  mkdir -p "$scratch/fuse/$group"
  d=$scratch/fuse/$group "$group" > "$scratch/$group.fuse.txt" 2>&1
  if [ -n "${on_bridge:-}" ]; then
    d=$scratch/fuse "$on_bridge" > "$scratch/on_bridge.txt" 2>&1
  fi
  stop_bridge "$scratch/fuse"
  diff -u "$scratch/$group.tmpfs.txt" "$scratch/$group.fuse.txt" \
    || fail "$group: the bridged volume answered otherwise than tmpfs"
  echo "$group: $(wc -l < "$scratch/$group.tmpfs.txt") lines the same on the bridge as on tmpfs"
}
