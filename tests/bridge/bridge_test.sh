#!/usr/bin/env bash
# bridge_test.sh GROUP TARVO SCRATCH: real Linux programs on a volume
# exported by `tarvo mount M: --fuse DIR`, and the same programs on a tmpfs
# directory in the same run; their outcomes must match. Each group is one
# CTest test (label bridge):
#   files        the shell and coreutils making, reading and writing files
#   passthrough  the same on a bridged passthrough of a host directory,
#                whose files must then be in that directory
#   hello        hello's read-only volume
#   locks        flock's locks, shared, exclusive and waited for
#   coreutils    cp, mv, rm, ln, mkdir, touch, stat, ls, truncate, chmod
#   tar          a tree archived and extracted, checked by checksum
#   git          init, add, commit, log and status
#   sqlite       a database made, changed and checked (integrity_check)
#   fio          random writes of seeded data, compared by checksum, and
#                fio's own verification of what it wrote
# Exit 77 (skipped, and said so) where FUSE cannot be used here.
set -uo pipefail
group=$1 tarvo=$2 scratch=$3
# The same answers on both sides need the same clock, names and modes.
export TZ=UTC LC_ALL=C
umask 022
source "$(dirname "$0")/bridge_lib.sh"

check_fuse "$tarvo" "$scratch"
if mountpoint -q "$scratch/fuse" 2>/dev/null; then fusermount3 -u "$scratch/fuse"; fi
rm -rf "$scratch"
mkdir -p "$scratch"

# Files and directories made, found and refused, and data written, read,
# appended, overwritten in place and copied, checked by checksum.
files() {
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
  printf 'hello\n' > "$d/a.txt"
  printf 'more\n' >> "$d/a.txt"
  cat "$d/a.txt"
  # Over 100 KiB: several requests each way.
  seq 1 30000 > "$d/big.txt"
  md5sum < "$d/big.txt"
  printf 'XYZ' | dd of="$d/big.txt" bs=1 seek=70000 conv=notrunc status=none
  md5sum < "$d/big.txt"
  dd if="$d/big.txt" bs=1 skip=69995 count=12 status=none
  echo
  cat "$d/big.txt" > "$d/docs/copy.txt"
  cmp "$d/big.txt" "$d/docs/copy.txt" && echo "copy matches"
  printf 'short\n' > "$d/docs/copy.txt"
  cat "$d/docs/copy.txt"
  run cat "$d/docs"
  run sh -c "echo x > '$d/docs'"
  # Sizes as stat tells them, after writes, appends and truncations.
  stat -c '%n %s %F' "$d/a.txt" "$d/big.txt" "$d/docs/copy.txt" "$d/docs/inner/b.txt" \
    | sed "s|$d|DIR|g"
  printf 'tail' >> "$d/big.txt"
  wc -c < "$d/big.txt"
  # Listings, from the top and of every level.
  for i in $(seq 1 150); do : > "$d/docs/inner/f$i"; done
  (cd "$d" && ls -1a . docs)
  ls "$d/docs/inner" | wc -l
  (cd "$d" && find . | sort | head -20)
  run ls "$d/missing"
  run ls "$d/a.txt/x"
  # A rename replaces a file that is still open, whose reader keeps reading
  # the old one (last, so that no listing shows what is set aside meanwhile).
  mkdir "$d/held"
  printf 'old\n' > "$d/held/a.txt"
  printf 'new\n' > "$d/held/b.txt"
  exec 3< "$d/held/a.txt"
  run mv "$d/held/b.txt" "$d/held/a.txt"
  cat "$d/held/a.txt"
  cat <&3
  exec 3<&-
}

# coreutils on files and trees: copies, moves (of files and of a
# directory with what it holds), hard links, times, sizes, modes, listings
# and removals, with the refusals each gives.
coreutils() {
  mkdir -p "$d/src/sub"
  seq 1 3000 > "$d/src/one.txt"
  printf 'two\n' > "$d/src/sub/two.txt"
  run cp "$d/src/one.txt" "$d/copy.txt"
  cmp "$d/src/one.txt" "$d/copy.txt" && echo "copy matches"
  run cp -r "$d/src" "$d/tree"
  (cd "$d" && ls -R tree)
  run mv "$d/copy.txt" "$d/moved.txt"
  run test -e "$d/copy.txt"
  run mv "$d/moved.txt" "$d/tree/sub/"
  run mv "$d/tree/sub" "$d/tree/renamed"
  ls "$d/tree/renamed"
  cat "$d/tree/renamed/two.txt"
  run mv "$d/missing" "$d/x"
  printf 'new\n' > "$d/over.txt"
  run mv -f "$d/over.txt" "$d/tree/renamed/two.txt"
  cat "$d/tree/renamed/two.txt"
  run ln "$d/src/one.txt" "$d/hard.txt"
  stat -c '%n %h %s' "$d/hard.txt" "$d/src/one.txt" | sed "s|$d|DIR|g"
  run ln "$d/src/one.txt" "$d/hard.txt"
  run touch -d '2020-01-02 03:04:05' "$d/src/one.txt"
  stat -c '%n %y' "$d/src/one.txt" | sed "s|$d|DIR|g"
  run touch -a -d '2021-05-06 07:08:09' "$d/src/one.txt"
  stat -c '%n %x %y' "$d/src/one.txt" | sed "s|$d|DIR|g"
  run touch "$d/touched.txt"
  run truncate -s 100 "$d/src/one.txt"
  run truncate -s 200000 "$d/src/sub/two.txt"
  stat -c '%n %s' "$d/src/one.txt" "$d/src/sub/two.txt" | sed "s|$d|DIR|g"
  md5sum < "$d/src/sub/two.txt"
  run chmod 444 "$d/src/one.txt"
  stat -c '%n %a %F' "$d/src/one.txt" "$d/touched.txt" "$d/tree" | sed "s|$d|DIR|g"
  run chmod 644 "$d/src/one.txt"
  stat -c '%n %a' "$d/src/one.txt" | sed "s|$d|DIR|g"
  run mkdir -p "$d/deep/er/est"
  ls -1 "$d"
  ls -1a "$d/deep"
  run rm "$d/touched.txt"
  run rm "$d/touched.txt"
  run rmdir "$d/tree"
  run rm -r "$d/tree"
  run test -e "$d/tree"
  run rmdir "$d/src/one.txt"
  run rm "$d/deep"
  chmod 444 "$d/hard.txt"
  run rm -f "$d/hard.txt"
  run rm -r "$d/deep" "$d/src"
  ls -1a "$d"
}

# tar: a tree archived (names sorted, times and owners fixed, so the
# archive is the same bytes wherever it is made), then extracted and
# compared with what it came from.
tar_steps() {
  mkdir -p "$d/in/sub/deeper"
  seq 1 20000 > "$d/in/numbers.txt"
  printf 'b\n' > "$d/in/sub/b.txt"
  head -c 300000 /dev/zero > "$d/in/sub/deeper/zeros.bin"
  : > "$d/in/empty.txt"
  (cd "$d" && tar --sort=name --mtime='2020-01-01 00:00:00' --owner=0 --group=0 \
    --numeric-owner --mode=u+rw,go-w -cf "$d/in.tar" in)
  echo "tar c -> $?"
  md5sum < "$d/in.tar"
  mkdir "$d/out"
  tar -xf "$d/in.tar" -C "$d/out" --no-same-owner
  echo "tar x -> $?"
  (cd "$d/out" && find . | sort)
  (cd "$d/out" && find . -type f | sort | xargs md5sum)
  diff -r "$d/in" "$d/out/in" && echo "extracted tree matches"
  tar -tvf "$d/in.tar" | awk '{print $1, $3, $6}'
}

# git: a repository made, committed to twice (fixed names and dates, so the
# commits have the same ids anywhere), its log, status and a full check.
git_steps() {
  export GIT_AUTHOR_NAME=Tarvo GIT_AUTHOR_EMAIL=tarvo@example.org GIT_COMMITTER_NAME=Tarvo \
    GIT_COMMITTER_EMAIL=tarvo@example.org GIT_AUTHOR_DATE='2020-01-01T00:00:00Z' \
    GIT_COMMITTER_DATE='2020-01-01T00:00:00Z' GIT_CONFIG_NOSYSTEM=1 HOME=$d
  run git init -q -b main "$d/repo"
  seq 1 500 > "$d/repo/a.txt"
  mkdir "$d/repo/dir"
  printf 'b\n' > "$d/repo/dir/b.txt"
  run git -C "$d/repo" add .
  run git -C "$d/repo" commit -q -m first
  printf 'more\n' >> "$d/repo/a.txt"
  printf 'c\n' > "$d/repo/dir/c.txt"
  git -C "$d/repo" status --short
  run git -C "$d/repo" add -A
  run git -C "$d/repo" commit -q -m second
  git -C "$d/repo" log --format='%H %s'
  git -C "$d/repo" status --short
  git -C "$d/repo" rm -q dir/b.txt
  run git -C "$d/repo" commit -q -m third
  git -C "$d/repo" log --format='%H %s' --stat
  run git -C "$d/repo" fsck --strict --no-progress
  run git -C "$d/repo" gc -q
  run git -C "$d/repo" fsck --strict --no-progress
  git -C "$d/repo" log --format='%H %s'
}

# sqlite3: a database made, changed (rollback journal, so the journal is
# created and deleted each time) and checked.
sqlite_steps() {
  local db=$d/t.db
  sqlite3 "$db" "create table t(a integer primary key, b text);
    with recursive c(x) as (select 1 union all select x + 1 from c where x < 3000)
    insert into t(b) select printf('row %d %s', x, hex(x * x)) from c;"
  echo "create -> $?"
  sqlite3 "$db" "update t set b = b || '!' where a % 3 = 0; delete from t where a % 7 = 0;
    create index i on t(b);"
  echo "change -> $?"
  sqlite3 "$db" "begin; insert into t(b) values ('late'); rollback;"
  sqlite3 "$db" "pragma integrity_check; select count(*), sum(length(b)) from t;"
  sqlite3 "$db" .dump | md5sum
  sqlite3 "$db" "vacuum; pragma integrity_check;"
  run test -e "$db-journal"
}

# fio: 4 KiB random writes (each block once, in an order and with data
# from one seed, so the checksum is the same wherever it runs), then a job
# that writes checksummed blocks at random and reads them all back.
fio_steps() {
  local common=(--bs=4k --rw=randwrite --ioengine=psync --randseed=1234 --size=1m)
  fio --name=seeded --filename="$d/seeded.dat" "${common[@]}" --refill_buffers \
    --output=/dev/null
  echo "seeded -> $?"
  md5sum < "$d/seeded.dat"
  # Terse fields 1-5: version, fio, job, group, error (0: verified).
  fio --name=verified --filename="$d/verified.dat" "${common[@]}" --verify=crc32c \
    --do_verify=1 --verify_fatal=1 --output-format=terse --terse-version=3 | cut -d';' -f1-5
  echo "verified -> ${PIPESTATUS[0]}"
}

# flock: exclusive and shared locks exclude each other as on Linux, a
# release lets a waiting locker in, and the data stays readable and
# writable to everyone while a lock is held.
locks() {
  printf 'data\n' > "$d/lock"
  flock -x "$d/lock" -c "flock -n -x '$d/lock' -c true; echo \"exclusive under exclusive \$?\""
  flock -s "$d/lock" -c "flock -n -s '$d/lock' -c true; echo \"shared under shared \$?\""
  flock -s "$d/lock" -c "flock -n -x '$d/lock' -c true; echo \"exclusive under shared \$?\""
  flock -x "$d/lock" -c "cat '$d/lock'; echo more >> '$d/lock'"
  cat "$d/lock"
  flock -n -x "$d/lock" -c true
  echo "exclusive when free $?"
  # A waiter gets the lock once the holder lets go (handshakes through
  # FIFOs outside the volume, never by sleeping).
  local held=$scratch/held go=$scratch/go
  rm -f "$held" "$go"
  mkfifo "$held" "$go"
  flock -x "$d/lock" -c "echo held > '$held'; read x < '$go'" &
  local holder=$!
  read -r x < "$held"
  flock -n -x "$d/lock" -c true
  echo "exclusive while held $?"
  flock -x "$d/lock" -c "echo waiter got it" &
  local waiter=$!
  echo go > "$go"
  wait "$holder" "$waiter"
  echo "both done $?"
}

# hello's volume: its one file is there, and nothing else can be.
hello() {
  run test -f "$d/hello.txt"
  cat "$d/hello.txt"
  run sh -c ": > '$d/new.txt'"
  run mkdir "$d/docs"
  run test -e "$d/other.txt"
}

case $group in
  files)
    compare files
    ;;
  passthrough)
    # The same steps give the same, and what they made is in the directory
    # passthrough serves.
    mkdir -p "$scratch/backing"
    # statfs tells the host file system's name length, block size and size.
    volume() { stat -f -c '%l %S %b' "$d"; }
    on_bridge=volume compare files --file-system "passthrough:$scratch/backing"
    [ "$(d=$scratch/backing volume)" = "$(cat "$scratch/on_bridge.txt")" ] \
      || fail "statfs on the bridge: $(cat "$scratch/on_bridge.txt"), not $(d=$scratch/backing volume)"
    [ -f "$scratch/backing/files/docs/inner/b.txt" ] && [ -f "$scratch/backing/files/new.txt" ] \
      && cmp -s "$scratch/backing/files/big.txt" "$tmpfs/files/big.txt" \
      || fail "passthrough's files are not in the host directory it serves"
    ;;
  locks)
    need flock
    compare locks
    ;;
  coreutils)
    compare coreutils
    ;;
  tar)
    need tar find
    compare tar_steps
    ;;
  git)
    need git
    compare git_steps
    ;;
  sqlite)
    need sqlite3
    compare sqlite_steps
    ;;
  fio)
    need fio
    compare fio_steps
    ;;
  hello)
    start_bridge "$scratch/fuse" --file-system hello
    d=$scratch/fuse hello > "$scratch/hello.txt" 2>&1
    stop_bridge "$scratch/fuse"
    diff -u - "$scratch/hello.txt" <<'WANT' || fail "hello's volume answered otherwise"
test -f DIR/hello.txt -> 0 
Hello, world
sh -c : > 'DIR/new.txt' -> 2 sh: 1: cannot create DIR/new.txt: Read-only file system
mkdir DIR/docs -> 1 mkdir: cannot create directory 'DIR/docs': Read-only file system
test -e DIR/other.txt -> 1 
WANT
    ;;
  *)
    fail "no group $group (files, passthrough, hello, locks, coreutils, tar, git, sqlite, fio)"
    ;;
esac
