#!/usr/bin/env bash
# Start-up speed: the updater against a minimal Win32 program that shows one window, side by
# side in the same Wine session, each timed from process start to its window on screen; with
# BASELINE (an earlier zrupdater.exe) that one too, in the same turns.
#   bench/startup/run.sh [RUNS] [BUILD_DIR] [BASELINE]   (defaults: 20, build/windows-test)
# Uses the running Wine session when DISPLAY and WINEPREFIX are set, else starts its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-20}
build=${2:-build/windows-test}
baseline=${3:-}
updater=$build/src/app/zrupdater.exe
minimal=$build/bench/startup/minimal_window.exe
bench=$build/bench/startup/startup_bench.exe
for f in "$updater" "$minimal" "$bench"; do
  [ -f "$f" ] || { echo "missing $f: build the windows-test preset first" >&2; exit 1; }
done

if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ]; then
  source scripts/wine-session.sh
  trap wine_session_stop EXIT
  ZR_DISPLAY=${ZR_DISPLAY:-:79} wine_session_start
fi

# A scratch run directory, so that nothing the updater does touches the build tree.
scratch=$(mktemp -d "$PWD/build/startup-bench.XXXXXX")
trap 'rm -rf "$scratch"; type wine_session_stop >/dev/null 2>&1 && wine_session_stop' EXIT
cp "$updater" "$minimal" "$scratch/"
win() { echo "Z:${1//\//\\}"; }
extra=()
if [ -n "$baseline" ]; then
  # A run directory of its own, under the same name, so that both do the same work.
  mkdir "$scratch/baseline"
  cp "$baseline" "$scratch/baseline/zrupdater.exe"
  extra=("$(win "$scratch/baseline/zrupdater.exe")")
fi

out=$(scripts/wine-run "$bench" "$runs" "$(win "$scratch")" "$(win "$scratch/zrupdater.exe")" \
  "$(win "$scratch/minimal_window.exe")" "${extra[@]}" | tr -d '\r')
echo "$out" | awk -v runs="$runs" '
  { name[NR] = $1; med[NR] = $2; p90[NR] = $3; min[NR] = $4 }
  END {
    printf "start-up to window on screen under Wine, %d runs each\n", runs
    printf "%-10s %10s %10s %10s\n", "program", "median ms", "p90 ms", "min ms"
    for (i = 1; i <= NR; i++) printf "%-10s %10.1f %10.1f %10.1f\n", name[i], med[i], p90[i], min[i]
    if (NR >= 2 && med[2] > 0) printf "ratio (median): %.2f (target <= 1.20)\n", med[1] / med[2]
    if (NR == 3 && med[3] > 0) printf "against the baseline (median): %+.1f %%\n", (med[1] / med[3] - 1) * 100
  }'
