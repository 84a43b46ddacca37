#!/usr/bin/env bash
# Runs a test program with ZR_SMALL_FS naming a small tmpfs of its own, in a private mount
# namespace (needs root, as CI has it):
#   small_fs.sh SIZE EXE [args...]          a native program; ZR_SMALL_FS is the Unix path
#   small_fs.sh --wine SIZE EXE [args...]   a Windows program under Wine, on an overlay of the
#                                           Wine template with a wineserver of its own (one
#                                           outside the namespace would not see the tmpfs);
#                                           ZR_SMALL_FS is the path as Windows sees it
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
wine=
if [ "${1:-}" = --wine ]; then
  wine=1
  shift
fi
size=$1 exe=$2
shift 2
dir=$(mktemp -d /tmp/zr-small-fs.XXXXXX)
trap 'rm -rf "$dir"' EXIT
template=${ZR_WINE_DIR:-$root/build/wine}/template
if [ -n "$wine" ] && [ ! -f "$template/.zr-ready" ]; then
  echo "small_fs.sh: no Wine template at $template (source scripts/wine-session.sh first)" >&2
  exit 1
fi
# Everything below lives in the namespace and goes with it.
status=0
unshare -m --propagation private bash -euo pipefail -c '
  dir=$1 size=$2 wine=$3 template=$4 root=$5 exe=$6
  shift 6
  mkdir "$dir/small"
  mount -t tmpfs -o "size=$size" zr-small-fs "$dir/small"
  if [ -z "$wine" ]; then
    ZR_SMALL_FS=$dir/small exec "$exe" "$@"
  fi
  mkdir "$dir/wine"
  mount -t tmpfs zr-wine "$dir/wine"
  mkdir "$dir/wine/upper" "$dir/wine/work" "$dir/wine/prefix"
  mount -t overlay overlay \
    -o "lowerdir=$template,upperdir=$dir/wine/upper,workdir=$dir/wine/work" "$dir/wine/prefix"
  export WINEPREFIX=$dir/wine/prefix
  status=0
  ZR_SMALL_FS="Z:${dir//\//\\}\\small" "$root/scripts/wine-run" "$exe" "$@" 2>&1 |
    tee "$dir/out" || status=$?
  wineserver -k >/dev/null 2>&1 || true
  # A crash on another thread can end the program with 0 under Wine: only what the tests said
  # counts.
  if ! grep -q "^\[  PASSED  \] [1-9]" "$dir/out" || grep -q "^\[  FAILED  \]" "$dir/out"; then
    echo "small_fs.sh: the tests did not all pass" >&2
    status=1
  fi
  exit "$status"
' - "$dir" "$size" "$wine" "$template" "$root" "$exe" "$@" || status=$?
exit "$status"
