#!/usr/bin/env bash
# Release day, by hand: bash bench/download/release_day.sh [clients] [old revision]
# Needs the native build (cmake --build --preset native). Builds zr_swarm a second time from the
# old revision (by default the one before the retry policy came, found from git), then runs both
# against one nginx that serves 20 connections at once, each at 5 MB/s, and answers 503 with
# Retry-After: 2 beyond that; then the release-day simulation (release_day_sim), whose figures are
# the policy's own. Prints for each policy: the downloads completed (each file compared with the
# package), the server's peak of connections at once, the 503s per completed download, and the
# time to the last end against the ideal (all bytes over the 100 MB/s the server gives).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
clients=${1:-200}
old=${2:-$(git -C "$root" log --diff-filter=A --format=%H -- src/download/retry_policy.h | tail -n1)^}
native=$root/build/native/bench/download
for f in "$native/zr_swarm" "$native/release_day_sim"; do
  [ -x "$f" ] || { echo "missing $f: build the native preset first"; exit 1; }
done

work=$(mktemp -d /tmp/zr-release-day.XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The old service with today's swarm around it.
echo "building zr_swarm of $(git -C "$root" rev-parse --short "$old") (the old policy)..."
mkdir -p "$work/old"
git -C "$root" archive "$old" | tar -x -C "$work/old"
cp "$root/bench/download/zr_swarm.cpp" "$work/old/bench/download/"
grep -q zr_swarm "$work/old/bench/download/CMakeLists.txt" ||
  printf 'add_executable(zr_swarm zr_swarm.cpp)\ntarget_link_libraries(zr_swarm PRIVATE zr_options zr_download)\n' \
    >>"$work/old/bench/download/CMakeLists.txt"
(cd "$work/old" && cmake --preset native >/dev/null && cmake --build --preset native -j 6 --target zr_swarm >/dev/null)
old_swarm=$work/old/build/native/bench/download/zr_swarm

mkdir -p "$work/www/soft" "$work/tmp" "$work/logs"
head -c 4194304 /dev/urandom >"$work/www/soft/zrvideo.zip"
package_size=4194304
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; error_log $work/error.log; pid $work/nginx.pid;
events { worker_connections 1024; }
http { client_body_temp_path $work/tmp; proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp; uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  log_format zr '\$status \$connections_active';
  limit_conn_zone \$server_port zone=all:1m;
  server { listen 127.0.0.1:$port backlog=1024; root $work/www; sendfile on;
    access_log $work/logs/access.log zr;
    location /soft/ { limit_conn all 20; limit_conn_status 503; limit_rate 5m;
      sendfile_max_chunk 256k; add_header Retry-After 2 always; } } }
CONF
nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

ideal=$(echo "$clients * $package_size / 100000000" | bc -l)
printf '\n%d clients, a %d-byte package, 20 connections at 5 MB/s: ideal %.1f s\n\n' \
  "$clients" "$package_size" "$ideal"
printf '%-12s %10s %10s %12s %14s  %s\n' policy completed "peak conn" "503s/done" "last end" "ends"
for run in new old; do
  swarm=$native/zr_swarm
  [ "$run" = old ] && swarm=$old_swarm
  rm -rf "$work/out"
  mkdir -p "$work/out"
  : >"$work/logs/access.log"
  line=$("$swarm" "http://127.0.0.1:$port/soft/zrvideo.zip" "$clients" "$work/out" | tail -n1)
  completed=0
  for f in "$work/out"/client-*.zip; do
    cmp -s "$f" "$work/www/soft/zrvideo.zip" && completed=$((completed + 1))
  done
  peak=$(awk '{ if ($2 > m) m = $2 } END { print m + 0 }' "$work/logs/access.log")
  busy=$(awk '$1 == 503 { n++ } END { print n + 0 }' "$work/logs/access.log")
  per=$( [ "$completed" -gt 0 ] && echo "scale=2; $busy / $completed" | bc -l || echo "-")
  last=$(sed -E 's/^last end ([0-9.]+) s.*/\1/' <<<"$line")
  printf '%-12s %6d/%-3d %10d %12s %12.1f s  %s\n' "$run" "$completed" "$clients" "$peak" "$per" \
    "$last" "$(sed -E 's/^[^;]*; //' <<<"$line")"
done

echo
"$native/release_day_sim"
