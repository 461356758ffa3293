#!/usr/bin/env bash
# bridge_test.sh GROUP TARVO SCRATCH: real Linux programs on a volume
# exported by `tarvo mount M: --fuse DIR`, and the same programs on a tmpfs
# directory in the same run; their outcomes must match. Each group is one
# CTest test (label bridge):
#   files        the shell and coreutils making, reading and writing files
#   passthrough  the same on a bridged passthrough of a host directory,
#                whose files must then be in that directory
#   hello        hello's read-only volume
#   fio          random writes of seeded data, compared by checksum, and
#                fio's own verification of what it wrote
# Exit 77 (skipped, and said so) where FUSE cannot be used here.
set -uo pipefail
group=$1 tarvo=$2 scratch=$3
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
    compare files --file-system "passthrough:$scratch/backing"
    [ -f "$scratch/backing/files/docs/inner/b.txt" ] && [ -f "$scratch/backing/files/new.txt" ] \
      && cmp -s "$scratch/backing/files/big.txt" "$tmpfs/files/big.txt" \
      || fail "passthrough's files are not in the host directory it serves"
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
mkdir DIR/docs -> 1 mkdir: cannot create directory ‘DIR/docs’: Read-only file system
test -e DIR/other.txt -> 1 
WANT
    ;;
  *)
    fail "no group $group (files, passthrough, hello, fio)"
    ;;
esac
