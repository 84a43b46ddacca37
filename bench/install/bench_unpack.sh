#!/usr/bin/env bash
# The installation as the updater runs it (check and unpack side by side, journalled) of a
# ~200 MB package of ~2000 files (half compressible text, half random bytes) against bsdtar,
# unzip and 7z unpacking the same archive in the same run, plus the signature check alone
# natively and in the 32-bit build (under Wine), and peak RSS; then the installation over an
# installed tree, natively and under Wine, with the commit's window from the first to the last
# move.
# usage: bench/install/bench_unpack.sh [NATIVE_BUILD_DIR] [WINDOWS_BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
native=${1:-$root/build/native}
windows=${2:-$root/build/windows-test}
bench=$native/bench/install/unpack_bench
work=${ZR_BENCH_DIR:-/tmp/zr-bench-unpack}
key=$(grep '^RW' "$root/tests/fixtures/test.pub")

if [ ! -f "$work/zrvideo.zip" ]; then
  rm -rf "$work" && mkdir -p "$work/tree"
  python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(1)
words = [bytes(rng.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
         for _ in range(4000)]
for i in range(2000):
    folder = os.path.join(root, 'd%02d' % (i % 40))
    os.makedirs(folder, exist_ok=True)
    size = rng.randint(40_000, 160_000)
    path = os.path.join(folder, 'f%04d.%s' % (i, 'txt' if i % 2 else 'bin'))
    if i % 2:
        out = bytearray()
        while len(out) < size:
            out += b' '.join(rng.choice(words) for _ in range(12)) + b'\n'
        data = bytes(out[:size])
    else:
        data = os.urandom(size)
    open(path, 'wb').write(data)
PY
  (cd "$work/tree" && 7z a -tzip -mcu=on "$work/unsigned.zip" . >/dev/null)
  minisign -S -q -s "$root/tests/fixtures/test.key" -m "$work/unsigned.zip" -x "$work/sig" \
    -t "version=9.0.0.0" </dev/null
  python3 - "$work/unsigned.zip" "$work/sig" "$work/zrvideo.zip" <<'PY'
import sys
z = bytearray(open(sys.argv[1], 'rb').read()); s = open(sys.argv[2], 'rb').read()
z[-2:] = len(s).to_bytes(2, 'little'); open(sys.argv[3], 'wb').write(bytes(z) + s)
PY
fi
size=$(stat -c %s "$work/zrvideo.zip")
files=$(find "$work/tree" -type f | wc -l)
total=$(du -sb "$work/tree" | cut -f1)

# Best of three, each into a fresh folder; peak RSS from GNU time.
measure() {  # name command...
  local name=$1 best= rss=0
  shift
  for _ in 1 2 3; do
    rm -rf "$work/out" && mkdir -p "$work/out"
    sync
    local t0 t1 r
    t0=$(date +%s.%N)
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1
    r=$(tail -n1 "$work/rss")
    t1=$(date +%s.%N)
    local t=$(echo "$t1 - $t0" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    [ "$r" -gt "$rss" ] 2>/dev/null && rss=$r
  done
  printf '%-34s %8.3f s %8.1f MiB\n' "$name" "$best" "$(echo "$rss / 1024" | bc -l)"
}

echo "package: $size bytes, $files files, $total bytes unpacked"
printf '%-34s %10s %12s\n' "tool" "time" "peak RSS"
measure "zrupdater check+unpack (native)" "$bench" install "$work/zrvideo.zip" "$work/out" "$key"
measure "zrupdater check only (native)" "$bench" check "$work/zrvideo.zip" "$work/out" "$key"
measure "bsdtar -xf" sh -c "cd '$work/out' && bsdtar -xf '$work/zrvideo.zip'"
measure "unzip -q" unzip -q -o "$work/zrvideo.zip" -d "$work/out"
measure "7z x" 7z x -y -o"$work/out" "$work/zrvideo.zip"
if [ -x "$windows/bench/install/unpack_bench.exe" ] && command -v wine >/dev/null; then
  winpkg="Z:$(echo "$work/zrvideo.zip" | tr / '\\')"
  for _ in 1 2; do
    t=$(WINEDEBUG=-all "$root/scripts/wine-run" "$windows/bench/install/unpack_bench.exe" check \
          "$winpkg" x "$key" 2>/dev/null | tr -d '\r')
  done
  printf '%-34s %8.3f s %12s\n' "zrupdater check only (32-bit, Wine)" "$t" "-"
fi

# The installation over a copy of the installed tree (every file replaced, so every commit moves
# twice per file). Best of five, each into a fresh copy; whole time and first-to-last move.
install_over_tree() {  # label runner dest-prefix package
  local label=$1 runner=$2 prefix=$3 pkg=$4 best= window=
  for _ in 1 2 3 4 5; do
    rm -rf "$work/inst" && cp -r "$work/tree" "$work/inst" && sync
    local out
    out=$($runner install "$pkg" "$prefix" "$key" 2>/dev/null | tr -d '\r')
    local t=${out%% *} w=${out##* }
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t window=$w; fi
  done
  printf '%-34s %8.3f s %10.3f s\n' "$label" "$best" "$window"
}
echo
printf '%-34s %10s %12s\n' "installation over the tree" "whole" "first-last move"
native_runner() { "$bench" "$@"; }
install_over_tree "native" native_runner "$work/inst" "$work/zrvideo.zip"
if [ -x "$windows/bench/install/unpack_bench.exe" ] && command -v wine >/dev/null; then
  wine_runner() { WINEDEBUG=-all "$root/scripts/wine-run" "$windows/bench/install/unpack_bench.exe" "$@"; }
  winpkg="Z:$(echo "$work/zrvideo.zip" | tr / '\\')"
  win_inst="Z:$(echo "$work/inst" | tr / '\\')"
  install_over_tree "32-bit, Wine" wine_runner "$win_inst" "$winpkg"
fi
