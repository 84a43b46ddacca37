# Sourced by the download benches: one timed run and the best of several, per label.

# One timed run: seconds into last_t, the tool's own last line into last_line (stderr too, so
# that GNU time's figures come along); the output is checked against the source with cmp. Dirty
# pages of the run before are written out first, so that no run pays for another's.
last_t=
last_line=
time_once() {
  local out=$1 src=$2
  shift 2
  rm -f "$out"
  sync
  local t0 t1
  t0=$(date +%s.%N)
  last_line=$("$@" 2>&1 | tail -n1 || true)
  t1=$(date +%s.%N)
  cmp -s "$out" "$src" || { echo "$*: output differs from the source"; exit 1; }
  rm -f "$out"
  last_t=$(echo "$t1 - $t0" | bc -l)
}

# Keeps the run under its label: every time, and the best with its tool's line.
declare -A best extra all
keep() {
  local label=$1
  all[$label]="${all[$label]:-} $(printf '%.2f' "$last_t")"
  if [ -z "${best[$label]:-}" ] || [ "$(echo "$last_t < ${best[$label]}" | bc -l)" = 1 ]; then
    best[$label]=$last_t
    extra[$label]=$last_line
  fi
}

# The runs under Wine from here on: one persistent session (stopped by the bench's own exit
# trap), the Chinese locale, and paths as Z: names.
start_wine() {
  source "$root/scripts/wine-session.sh"
  ZR_BENCH_WINE=1
  ZR_DISPLAY=${ZR_DISPLAY:-:82} wine_session_start >/dev/null 2>&1
  export LANG=zh_CN.UTF-8
}
wpath() { echo "Z:${1//\//\\}"; }
