#!/usr/bin/env bash
# bridge_test.sh TARVO SCRATCH: runs the steps below with coreutils and the
# shell on SCRATCH/host (a directory of the host) and on SCRATCH/fuse (the
# bridged memfs volume) and compares what each step gave; then the same on
# a bridged passthrough of a host directory, and a few on a bridged hello
# volume, which is read-only. Each bridge ends with
# fusermount3 -u, and tarvo must unmount cleanly with the verifier clean.
# Exit 77 (skipped) where FUSE cannot be used here.
set -uo pipefail
tarvo=$1 scratch=$2
skip() { echo "SKIPPED: $*" >&2; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ -c /dev/fuse ] && [ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "no usable /dev/fuse on this machine"
command -v fusermount3 > /dev/null || skip "fusermount3 is not installed (Debian: fuse3)"
# A command line refused before anything runs tells whether --fuse is built.
if "$tarvo" mount M: --fuse "$scratch/fuse" --threads 0 2>&1 | grep -q "built without libfuse"; then
  skip "tarvo was built without libfuse 3"
fi
if mountpoint -q "$scratch/fuse" 2>/dev/null; then fusermount3 -u "$scratch/fuse"; fi
rm -rf "$scratch"
mkdir -p "$scratch/host" "$scratch/fuse"

# One step per line: what it did, its exit status and its error message
# (so the errno too), then what stat says.
steps() {
  local d=$1
  run() {
    local said status
    said=$("$@" 2>&1 > /dev/null)
    status=$?
    echo "$* -> $status $said" | sed "s|$d|DIR|g"
  }
  run test -d "$d"
  run touch -c "$d/missing"
  run test -e "$d/missing"
  run sh -c ": > '$d/a.txt'"
  run test -f "$d/a.txt"
  run mkdir "$d/docs"
  run mkdir "$d/docs"
  run mkdir "$d/docs/inner"
  run sh -c ": > '$d/docs/inner/b.txt'"
  run sh -c ": > '$d/a.txt/c.txt'"
  run mkdir "$d/missing/x"
  run sh -c ": >> '$d/docs/inner/b.txt'"
  run sh -c "set -C; : > '$d/a.txt'"
  run sh -c "set -C; : > '$d/new.txt'"
  stat -c '%n %F' "$d/a.txt" "$d/docs" "$d/docs/inner" "$d/docs/inner/b.txt" "$d/new.txt" \
    | sed "s|$d|DIR|g"
}

# start_bridge DIR [mount options]: tarvo mount M: --fuse DIR in the
# background (its pid in $pid), waiting until DIR is mounted; the limit
# only keeps a broken bridge from hanging the suite.
start_bridge() {
  local dir=$1
  shift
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

# stop_bridge DIR: fusermount3 -u, then tarvo must unmount M: cleanly.
stop_bridge() {
  fusermount3 -u "$1"
  local status=0
  wait "$pid" || status=$?
  cat "$scratch/tarvo.err"
  [ "$status" = 0 ] || fail "tarvo exited $status after fusermount3 -u"
  grep -q "The bridge at $1 ended; unmounted M:." "$scratch/tarvo.out" || fail "no clean unmount"
  grep -q "Verifier: clean" "$scratch/tarvo.err" || fail "the verifier was not clean"
}

start_bridge "$scratch/fuse"
steps "$scratch/host" > "$scratch/host.txt"
steps "$scratch/fuse" > "$scratch/fuse.txt"
stop_bridge "$scratch/fuse"
diff -u "$scratch/host.txt" "$scratch/fuse.txt" || fail "the bridged volume answered otherwise than the host"

# passthrough over a host directory: the same steps give the same, and
# what they made is in that directory.
mkdir -p "$scratch/backing" "$scratch/passthrough"
start_bridge "$scratch/passthrough" --file-system "passthrough:$scratch/backing"
steps "$scratch/passthrough" > "$scratch/passthrough.txt"
stop_bridge "$scratch/passthrough"
diff -u "$scratch/host.txt" "$scratch/passthrough.txt" || fail "passthrough answered otherwise than the host"
[ -f "$scratch/backing/docs/inner/b.txt" ] && [ -f "$scratch/backing/new.txt" ] \
  || fail "passthrough's files are not in the host directory it serves"

# hello's read-only volume: its one file is there, and nothing else can be.
mkdir -p "$scratch/hello"
start_bridge "$scratch/hello" --file-system hello
{
  stat -c '%n %F' "$scratch/hello/hello.txt"
  sh -c ": > '$scratch/hello/new.txt'" 2>&1
  mkdir "$scratch/hello/docs" 2>&1
  test -e "$scratch/hello/other.txt" || echo "no other.txt"
} | sed "s|$scratch/hello|DIR|g" > "$scratch/hello.txt"
stop_bridge "$scratch/hello"
diff -u - "$scratch/hello.txt" <<'WANT' || fail "hello's volume answered otherwise"
DIR/hello.txt regular empty file
sh: 1: cannot create DIR/new.txt: Read-only file system
mkdir: cannot create directory ‘DIR/docs’: Read-only file system
no other.txt
WANT
echo "$(wc -l < "$scratch/host.txt") steps gave the same on memfs and passthrough as on the host; hello is read-only"
