#!/usr/bin/env bash
# Download speed and memory, by hand: bash bench/download/run.sh [runs]
# Needs the native and windows-test builds (cmake --build --preset native / windows-test).
# Prints one table: curl -o, the native service and a bare recv loop on a 1 GiB file from nginx
# on loopback; the Windows build and a bare Winsock loop under Wine; a 1.9 GiB file under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-3}
native=$root/build/native/bench/download
win=$root/build/windows-test/bench/download
for f in "$native/zr_fetch" "$native/bare_recv" "$win/zr_fetch.exe" "$win/bare_recv.exe"; do
  [ -x "$f" ] || { echo "missing $f: build the native and windows-test presets first"; exit 1; }
done

work=$(mktemp -d /tmp/zr-bench.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "${WINEPREFIX:-}" ] && wine_session_stop || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp" "$work/out"
head -c 1073741824 /dev/urandom >"$work/www/1g.bin"
# 1.9 GiB: the 1 GiB file and 0.9 GiB of it again, so that nothing in it is all zero.
{ cat "$work/www/1g.bin"; head -c 966367641 "$work/www/1g.bin"; } >"$work/www/1900m.bin"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; error_log $work/error.log; pid $work/nginx.pid;
events { worker_connections 64; }
http { access_log off; client_body_temp_path $work/tmp; proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp; uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$port; root $work/www; sendfile on; } }
CONF
nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

url=http://127.0.0.1:$port

# time_of LABEL OUTPUT-FILE SOURCE-FILE command...: seconds of the best of $runs, checked by cmp.
declare -A best
declare -A extra
time_of() {
  local label=$1 out=$2 src=$3
  shift 3
  local b=
  for _ in $(seq "$runs"); do
    rm -f "$out"
    local t0 t1 line
    t0=$(date +%s.%N)
    line=$("$@" 2>/dev/null | tail -n1 || true)
    t1=$(date +%s.%N)
    cmp -s "$out" "$src" || { echo "$label: output differs from the source"; return 1; }
    local t
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; extra[$label]=$line; fi
  done
  rm -f "$out"
  best[$label]=$b
}

size=1073741824
time_of "curl -o (native)" "$work/out/c.bin" "$work/www/1g.bin" curl -s -o "$work/out/c.bin" "$url/1g.bin"
time_of "zrupdater service (native)" "$work/out/z.bin" "$work/www/1g.bin" "$native/zr_fetch" "$url/1g.bin" "$work/out/z.bin"
time_of "bare recv loop (native)" "$work/out/b.bin" "$work/www/1g.bin" "$native/bare_recv" "$port" /1g.bin "$work/out/b.bin"

source "$root/scripts/wine-session.sh"
ZR_DISPLAY=${ZR_DISPLAY:-:82} wine_session_start >/dev/null 2>&1
export LANG=zh_CN.UTF-8
wpath() { echo "Z:${1//\//\\}"; }
time_of "zrupdater.exe service (Wine)" "$work/out/wz.bin" "$work/www/1g.bin" wine "$win/zr_fetch.exe" "$url/1g.bin" "$(wpath "$work/out/wz.bin")"
time_of "bare Winsock loop (Wine)" "$work/out/wb.bin" "$work/www/1g.bin" wine "$win/bare_recv.exe" "$port" /1g.bin "$(wpath "$work/out/wb.bin")"
runs=1 time_of "1.9 GiB, zrupdater.exe service (Wine)" "$work/out/w19.bin" "$work/www/1900m.bin" wine "$win/zr_fetch.exe" "$url/1900m.bin" "$(wpath "$work/out/w19.bin")"

printf '\n%-40s %9s %9s   %s\n' "1 GiB from nginx on loopback" "seconds" "MB/s" "tool's own line"
for label in "curl -o (native)" "zrupdater service (native)" "bare recv loop (native)" \
             "zrupdater.exe service (Wine)" "bare Winsock loop (Wine)" "1.9 GiB, zrupdater.exe service (Wine)"; do
  bytes=$size
  [[ $label == 1.9* ]] && bytes=2040109465
  printf '%-40s %9.3f %9.0f   %s\n' "$label" "${best[$label]}" "$(echo "$bytes / ${best[$label]} / 1000000" | bc -l)" "${extra[$label]}"
done
n=${best["zrupdater service (native)"]}; c=${best["curl -o (native)"]}
w=${best["zrupdater.exe service (Wine)"]}; b=${best["bare Winsock loop (Wine)"]}
printf '\nnative service / curl time: %.3f (below 1 is faster)\n' "$(echo "$n / $c" | bc -l)"
printf 'Wine service / bare Winsock loop time: %.3f (target at most 1.10)\n' "$(echo "$w / $b" | bc -l)"
