#!/usr/bin/env bash
# Compiles every driver source file (every .cpp under core/ channel/ mount/
# files/ ops/) for 64-bit Windows against the real kernel headers, through
# the Windows variant of the platform headers (platform/windows), so that
# the driver cannot drift from the kernel's interface. Then it inspects the
# objects: no C++ runtime, no exceptions, no RTTI, no static constructors,
# no thread-locals, DriverEntry with C linkage. Last, the layout assertions
# of the hosted platform headers are compiled against the real headers
# wherever both define the record or constant. Exits non-zero when any of
# it fails.
#
# The compiler is mingw-w64's g++ (Debian packages mingw-w64-x86-64-dev and
# g++-mingw-w64-x86-64) with the kernel headers the package ships under
# include/ddk. It has no structured exception handling: for this check the
# guard macros of platform/guard.h are plain blocks (see
# platform/windows/platform/guard.h), so the objects show that the code
# compiles against the kernel's interface, not how it behaves. The real
# build uses the compiler and headers of the Windows driver kit.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${TARVO_MINGW_PREFIX:-x86_64-w64-mingw32-}g++
nm=${TARVO_MINGW_PREFIX:-x86_64-w64-mingw32-}nm
objdump=${TARVO_MINGW_PREFIX:-x86_64-w64-mingw32-}objdump
out=build/windows-check

for tool in "$cxx" "$nm" "$objdump"; do
  command -v "$tool" > /dev/null || {
    echo "check-windows-build: $tool not found; install g++-mingw-w64-x86-64 and mingw-w64-x86-64-dev" >&2
    exit 2
  }
done

# The kernel headers live in the ddk folder beside the toolchain's include
# folder; ntifs.h includes its siblings by plain name.
ddk=
while read -r dir; do
  if [ -f "$dir/ddk/ntifs.h" ]; then ddk=$dir/ddk; break; fi
done < <(echo | "$cxx" -xc++ -E -v - 2>&1 | sed -n '/^#include <...> search starts here/,/^End of search list/p' | sed 's/^ //')
[ -n "$ddk" ] || { echo "check-windows-build: no ddk/ntifs.h beside $cxx's headers; install mingw-w64-x86-64-dev" >&2; exit 2; }

# Optimised as a release build is, so that the calls the optimiser adds
# (copies, stack probes, libgcc helpers) reach the inspection below;
# --param=min-pagesize=0 because the kernel's own inline reads of the
# current thread (gs-relative, at small offsets) would otherwise look like
# reads near address 0. Windows 7 is the oldest system the driver runs on.
# -Wno-invalid-offsetof: in C++ the kernel's headers derive
# FSRTL_ADVANCED_FCB_HEADER from the common header, which makes every record
# holding it non-standard-layout; offsetof on those (through FIELD_OFFSET and
# CONTAINING_RECORD) is what the kernel's own headers do, and both compilers
# support it.
flags=(-std=c++20 -O2 --param=min-pagesize=0 -ffreestanding -fno-exceptions -fno-rtti
       -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers
       -Wno-invalid-offsetof
       -D_WIN32_WINNT=0x0601 -DNTDDI_VERSION=0x06010000
       -Iplatform/windows -I. -isystem "$ddk")

jobs=$(nproc 2> /dev/null || echo 2)
((jobs > 6)) && jobs=6

rm -rf "$out"
mkdir -p "$out/obj"

# --- Compile -----------------------------------------------------------------

mapfile -t sources < <(find core channel mount files ops -name '*.cpp' 2> /dev/null | LC_ALL=C sort)
if ((${#sources[@]} == 0)); then
  echo "check-windows-build: no driver sources found" >&2
  exit 1
fi

object_of() { echo "$out/obj/${1//\//_}.o"; }

compile_one() {
  local source=$1 object
  object=$(object_of "$source")
  if "$cxx" "${flags[@]}" -c "$source" -o "$object" 2> "$object.log"; then
    rm -f "$object.log"
  else
    rm -f "$object"
  fi
}
running=0
for source in "${sources[@]}"; do
  compile_one "$source" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
compiled=0
for source in "${sources[@]}"; do
  object=$(object_of "$source")
  if [ -f "$object" ]; then
    compiled=$((compiled + 1))
  else
    failed=1
    echo "--- $source does not compile for Windows:"
    cat "$object.log"
  fi
done
echo "$compiled of ${#sources[@]} driver files compile for x86_64 Windows."

# --- Inspect the objects -------------------------------------------------------

# Prints one line per forbidden thing in the objects given, naming the
# object and what was found; prints nothing when they are clean.
inspect() {
  local object name sections undefined defined
  for object in "$@"; do
    name=$(basename "$object" .o)
    sections=$("$objdump" -h "$object" | awk '$1 ~ /^[0-9]+$/ {print $2}')
    undefined=$("$nm" -u "$object" | awk '{print $NF}')
    defined=$("$nm" --defined-only "$object" | awk '{print $NF}')
    # Exceptions: unwind tables of C++ handlers and the unwinder itself.
    # (.pdata and .xdata are the system's own unwind data every function
    # has on x64 Windows.)
    grep -E '^\.gcc_except_table' <<< "$sections" | sed "s/^/$name: exceptions: /" || true
    grep -E '^(_Unwind_|__gxx_personality|__cxa_(throw|begin_catch|end_catch|rethrow|allocate_exception))' \
      <<< "$undefined" | sed "s/^/$name: exceptions: /" || true
    # RTTI: type information, and the vtables that point at it.
    grep -E '^_ZT[ISV]' <<< "$defined"$'\n'"$undefined" | sort -u | sed "s/^/$name: RTTI: /" || true
    # Static constructors and destructors.
    grep -E '^\.(ctors|dtors|init_array|fini_array)' <<< "$sections" | sed "s/^/$name: static constructors: /" || true
    grep -E '^_GLOBAL__sub_[ID]_' <<< "$defined" | sed "s/^/$name: static constructors: /" || true
    # Thread-locals.
    grep -E '^\.tls' <<< "$sections" | sed "s/^/$name: thread-locals: /" || true
    grep -E '^(_tls_|__emutls_|_ZTH|_ZTW)' <<< "$undefined"$'\n'"$defined" | sort -u |
      sed "s/^/$name: thread-locals: /" || true
    # The C++ runtime and the user-mode C runtime: operators new and delete,
    # guarded statics, the standard library, exit handlers, mingw's own
    # runtime, and libgcc's stack probe (a frame larger than a page).
    grep -E '^(_Zn[wa]|_Zd[la]|__cxa_|_ZN?K?St|_ZNS[aiod]|__dso_handle$|atexit$|_onexit$|__mingw_|___chkstk_ms$|__chkstk$)' \
      <<< "$undefined" | sed "s/^/$name: runtime: /" || true
  done
}

# The inspection must find each kind of forbidden content in a small object
# made to hold it, or a clean result would prove nothing.
mkdir -p "$out/self-test"
declare -A snippets=(
  [exceptions]='void f(); void g() { try { f(); } catch (...) { } }'
  [RTTI]='struct A { virtual ~A(); }; A::~A() {}'
  [static constructors]='int f(); int x = f();'
  [thread-locals]='thread_local int x; int* f() { return &x; }'
  [runtime]='int* f() { return new int; }'
)
for kind in "${!snippets[@]}"; do
  source="$out/self-test/${kind// /_}.cpp"
  object="${source%.cpp}.o"
  echo "${snippets[$kind]}" > "$source"
  extra=(-fno-exceptions -fno-rtti)
  [ "$kind" = exceptions ] && extra=(-fexceptions)
  [ "$kind" = RTTI ] && extra=(-frtti)
  "$cxx" -std=c++20 "${extra[@]}" -c "$source" -o "$object"
  if ! inspect "$object" | grep -q ": $kind: "; then
    failed=1
    echo "--- the object inspection misses $kind in $source"
  fi
done

mapfile -t objects < <(find "$out/obj" -name '*.o' | LC_ALL=C sort)
if ((${#objects[@]})); then
  findings=$(inspect "${objects[@]}")
  if [ -n "$findings" ]; then
    failed=1
    echo "--- forbidden content in the driver objects:"
    echo "$findings"
  else
    echo "No C++ runtime, exceptions, RTTI, static constructors or thread-locals in the objects."
  fi
  # The loader calls the entry point by its plain name.
  entry=$(for object in "${objects[@]}"; do "$nm" --defined-only "$object" | awk '$2 == "T" {print $3}'; done |
    grep -cx DriverEntry || true)
  if [ "$entry" != 1 ] && [ -f "$(object_of core/driver_entry.cpp)" ]; then
    failed=1
    echo "--- DriverEntry is not defined once with C linkage."
  fi
fi

# --- Layouts against the real headers -------------------------------------------

# Every layout assertion of the hosted platform headers (a static_assert at
# the start of a line, outside any function or template: an indented one
# checks code, not a record), compiled against the real headers. Some records or constants cannot be compared; each is named
# here with the reason, and an assertion that mentions one is left out.
not_compared=(
  # Lagging mingw header: the real FSRTL_ADVANCED_FCB_HEADER has Oplock
  # (Windows 8) and ReservedContext (Windows 10 1703) after
  # FileContextSupportPointer; mingw's ends at FileContextSupportPointer.
  'FSRTL_ADVANCED_FCB_HEADER, Oplock' 'sizeof(FSRTL_ADVANCED_FCB_HEADER)'
  # Lagging mingw header: the real FS_FILTER_CALLBACKS ends with
  # PreQueryOpen and PostQueryOpen (Windows 10 1809); mingw's stops before.
  FS_FILTER_CALLBACKS
  # Lagging mingw header: the real PARTITION_INFORMATION_MBR ends with
  # PartitionId (Windows 10); mingw's stops at HiddenSectors.
  PARTITION_INFORMATION_MBR
  # Lagging mingw header: the real IO_DRIVER_CREATE_CONTEXT ends with
  # SiloContext (Windows 10 1607); mingw's stops at TxnParameters.
  IO_DRIVER_CREATE_CONTEXT
  # Lagging mingw header: FILE_ID_128 and the directory entries that carry
  # one (FileIdExtdDirectoryInformation, FileIdExtdBothDirectoryInformation,
  # Windows 8 and 10) are missing.
  FILE_ID_128 FILE_ID_EXTD_DIR_INFORMATION FILE_ID_EXTD_BOTH_DIR_INFORMATION
)
awk '
  FNR == 1 { inside = 0 }
  {
    if (!inside) {
      if ($0 !~ /^static_assert/) next
      inside = 1; text = $0; start = FNR
    } else {
      text = text "\n" $0
    }
    if (text ~ /\)[ \t]*;[ \t]*(\/\/.*)?$/) {
      printf "#line %d \"%s\"\n%s\n", start, FILENAME, text
      inside = 0
    }
  }' platform/include/platform/*.h > "$out/layout.all"
{
  echo '// Generated by scripts/check-windows-build.sh: the layout assertions of'
  echo '// the hosted platform headers, against the real kernel headers.'
  echo '#include <stddef.h>'
  echo '#include "platform/kernel.h"'
  awk -v skip="$(printf '%s\n' "${not_compared[@]}")" '
    BEGIN { n = split(skip, words, "\n") }
    /^#line / { pending = $0; next }
    {
      statement = statement (statement == "" ? "" : "\n") $0
      if (statement !~ /\)[ \t]*;[ \t]*(\/\/.*)?$/) next
      keep = 1
      for (i = 1; i <= n; i++) if (words[i] != "" && index(statement, words[i])) keep = 0
      if (keep) { print pending; print statement; kept++ } else skipped++
      statement = ""
    }
    END { printf "// %d assertions compared, %d left out\n", kept, skipped }
  ' "$out/layout.all"
} > "$out/layout_check.cpp"
if "$cxx" "${flags[@]}" -fsyntax-only "$out/layout_check.cpp" 2> "$out/layout_check.log"; then
  echo "Layout assertions hold against the real headers ($(tail -1 "$out/layout_check.cpp" | sed 's|^// ||'))."
else
  failed=1
  echo "--- layout assertions that do not hold against the real headers:"
  cat "$out/layout_check.log"
fi

if ((failed)); then
  echo "Windows build check FAILED."
  exit 1
fi
echo "Windows build check passed."
