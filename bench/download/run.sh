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
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "${ZR_BENCH_WINE:-}" ]; then wine_session_stop || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp" "$work/out" "$work/log"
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

# Timed runs and the best of each (time_once, keep).
source "$root/bench/download/timing.sh"

# Round robin, so that the tools share whatever else the machine is doing.
for _ in $(seq "$runs"); do
  time_once "$work/out/c.bin" "$work/www/1g.bin" curl -s -o "$work/out/c.bin" "$url/1g.bin"
  keep "curl -o (native)"
  time_once "$work/out/z.bin" "$work/www/1g.bin" "$native/zr_fetch" "$url/1g.bin" "$work/out/z.bin"
  keep "zrupdater service (native)"
  time_once "$work/out/z.bin" "$work/www/1g.bin" "$native/zr_fetch" "$url/1g.bin" "$work/out/z.bin" 10240 "$work/log"
  keep "service with the run log (native)"
  time_once "$work/out/b.bin" "$work/www/1g.bin" "$native/bare_recv" "$port" /1g.bin "$work/out/b.bin"
  keep "bare recv loop (native)"
done

start_wine
for _ in $(seq "$runs"); do
  time_once "$work/out/wz.bin" "$work/www/1g.bin" wine "$win/zr_fetch.exe" "$url/1g.bin" "$(wpath "$work/out/wz.bin")"
  keep "zrupdater.exe service (Wine)"
  time_once "$work/out/wz.bin" "$work/www/1g.bin" wine "$win/zr_fetch.exe" "$url/1g.bin" "$(wpath "$work/out/wz.bin")" 10240 "$(wpath "$work/log")"
  keep "service with the run log (Wine)"
  time_once "$work/out/wb.bin" "$work/www/1g.bin" wine "$win/bare_recv.exe" "$port" /1g.bin "$(wpath "$work/out/wb.bin")"
  keep "bare Winsock loop (Wine)"
done
time_once "$work/out/w19.bin" "$work/www/1900m.bin" wine "$win/zr_fetch.exe" "$url/1900m.bin" "$(wpath "$work/out/w19.bin")"
keep "1.9 GiB, zrupdater.exe (Wine)"

printf '\n%-34s %8s %6s   %s\n' "file from nginx on loopback" "best s" "MB/s" "every run (s) | the tool's own line of the best"
for label in "curl -o (native)" "zrupdater service (native)" "service with the run log (native)" \
             "bare recv loop (native)" "zrupdater.exe service (Wine)" \
             "service with the run log (Wine)" "bare Winsock loop (Wine)" \
             "1.9 GiB, zrupdater.exe (Wine)"; do
  bytes=1073741824
  [[ $label == 1.9* ]] && bytes=2040109465
  printf '%-34s %8.3f %6.0f  %s | %s\n' "$label" "${best[$label]}" \
    "$(echo "$bytes / ${best[$label]} / 1000000" | bc -l)" "${all[$label]}" "${extra[$label]}"
done
n=${best["zrupdater service (native)"]}; c=${best["curl -o (native)"]}; b0=${best["bare recv loop (native)"]}
w=${best["zrupdater.exe service (Wine)"]}; b=${best["bare Winsock loop (Wine)"]}
printf '\nnative service / curl -o: %.3f   native service / bare loop: %.3f (below 1 is faster)\n' \
  "$(echo "$n / $c" | bc -l)" "$(echo "$n / $b0" | bc -l)"
printf 'Wine service / bare Winsock loop: %.3f (target at most 1.10)\n' "$(echo "$w / $b" | bc -l)"
nl=${best["service with the run log (native)"]}; wl=${best["service with the run log (Wine)"]}
printf 'the run log costs: native %+.1f %%, Wine %+.1f %% (best of each)\n' \
  "$(echo "($nl / $n - 1) * 100" | bc -l)" "$(echo "($wl / $w - 1) * 100" | bc -l)"
