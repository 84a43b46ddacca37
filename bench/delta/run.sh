#!/usr/bin/env bash
# The delta against a whole download, by hand: bash bench/delta/run.sh [files] [bytes-per-file]
# Needs the native build, and the windows-test build for the rows under Wine (skipped without, or
# with ZR_BENCH_NO_WINE=1). Makes the releases of a package of `files` files (default 2000 of 50 kB
# on average: about 100 MB) with 1 %, 10 % and 50 % of their data changed (in files picked at
# random, and 10 % in one component: files one after the other) and times, natively and under Wine, the download and the installation's check from the task's start to the check's
# verdict: the release fetched whole, and built from the kept release. Three lines:
#   loopback   nginx at full speed
#   2MB/s      nginx's limit_rate 2m, which lets each request's first second of bytes go at once
#   shaped     a loopback of its own, shaped to 2 MB/s with a token bucket (tc tbf, MTU 1500):
#              every byte pays for the line, a range request's first ones too (root only)
# nginx's log counts the bytes it sent and the requests. Prints one table.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
native=$root/build/native/bench/delta/zr_delta_bench
win=$root/build/windows-test/bench/delta/zr_delta_bench.exe
key=$root/tests/fixtures/test.pub

# The bytes of the entries of $2 that $1 does not hold as they are: their local headers, data and
# descriptors.
changed_bytes() {
  python3 - "$1" "$2" <<'PY'
import sys, zipfile
old = {i.filename: (i.CRC, i.compress_size, i.file_size) for i in zipfile.ZipFile(sys.argv[1]).infolist()}
z = zipfile.ZipFile(sys.argv[2])
infos = sorted(z.infolist(), key=lambda i: i.header_offset)
ends = [i.header_offset for i in infos[1:]] + [z.start_dir]
print(sum(e - i.header_offset for i, e in zip(infos, ends)
          if old.get(i.filename) != (i.CRC, i.compress_size, i.file_size)))
PY
}

# The rows of one line, run where its nginx runs: $1 the work folder, $2 the line's name.
rows() {
  local work=$1 line=$2 nginx_pid= wine_up=
  local location=soft
  [ "$line" = 2MB/s ] && location=line
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local run=$work/run-${line//\//}
  mkdir -p "$run/tmp"
  cat >"$run/nginx.conf" <<CONF
daemon off; master_process off; error_log $run/error.log; pid $run/nginx.pid;
events { worker_connections 64; }
http { log_format zr '\$status \$body_bytes_sent'; access_log $run/access.log zr;
  client_body_temp_path $run/tmp; proxy_temp_path $run/tmp;
  fastcgi_temp_path $run/tmp; uwsgi_temp_path $run/tmp; scgi_temp_path $run/tmp;
  server { listen 127.0.0.1:$port; root $work/www; sendfile on;
    location /line/ { alias $work/www/soft/; limit_rate 2m; } } }
CONF
  touch "$run/access.log"
  nginx -p "$run/" -c "$run/nginx.conf" -e "$run/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
  local runners=(native)
  if [ -x "$win" ] && [ -z "${ZR_BENCH_NO_WINE:-}" ]; then
    # A prefix and a wineserver of this line's own: Wine's sockets are the wineserver's, so it
    # must run where this line's loopback is.
    export WINEPREFIX=$run/prefix ZR_KEEP_DISPLAY=1
    source "$root/scripts/wine-session.sh"
    wine_session_start >/dev/null 2>&1 && wine_up=1 && runners+=(wine)
  fi
  for where in "${runners[@]}"; do
    for pct in 1 10 10c 50; do
      local pkg=$work/www/soft/pct$pct.zip
      local total changed label=${pct%c}%
      [ "$pct" != "${pct%c}" ] && label+=" c"
      total=$(stat -c %s "$pkg")
      changed=$(changed_bytes "$work/kept.zip" "$pkg")
      for mode in whole delta; do
        # The whole download costs the same for every release: once per line, at 1 %.
        [ "$mode" = whole ] && [ "$pct" != 1 ] && continue
        local before out url=http://127.0.0.1:$port/$location/pct$pct.zip
        before=$(wc -l <"$run/access.log")
        if [ "$where" = native ]; then
          local args=("$url" "$work/out/zrvideo.zip" "$key")
          [ "$mode" = delta ] && args+=("$work/kept.zip")
          out=$("$native" "${args[@]}" 2>&1 || true)
        else
          local args=("$url" "Z:${work//\//\\}\\out\\zrvideo.zip" "Z:${key//\//\\}")
          [ "$mode" = delta ] && args+=("Z:${work//\//\\}\\kept.zip")
          out=$(wine "$win" "${args[@]}" 2>/dev/null | tr -d '\r' || true)
        fi
        sleep 0.3  # nginx logs a request once it is done with it
        local requests bytes
        read -r requests bytes < <(tail -n +"$((before + 1))" "$run/access.log" |
          awk '{ n++; b += $2 } END { print n + 0, b + 0 }')
        printf "%-7s %-9s %-6s %-6s %10d %10d %7.2f%% %9d %9ss %9ss  %s\n" "$where" "$line" \
          "$label" "$mode" "$changed" "$bytes" \
          "$(awk -v b="$bytes" -v t="$total" 'BEGIN { print 100 * b / t }')" \
          "$requests" "$(sed -n 's/.*download_s=\([0-9.]*\).*/\1/p' <<<"$out")" \
          "$(sed -n 's/.*verdict_s=\([0-9.]*\).*/\1/p' <<<"$out")" \
          "$(sed -n 's/.*verdict=\(.*\)/\1/p' <<<"$out")"
      done
    done
  done
  [ -n "$wine_up" ] && wine_session_stop >/dev/null 2>&1 || true
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
}

if [ "${1:-}" = --shaped ]; then
  # Inside a network namespace of our own: its loopback as a 2 MB/s line.
  ip link set lo mtu 1500 up
  tc qdisc add dev lo root tbf rate 16mbit burst 16kb latency 500ms
  rows "$2" shaped
  exit 0
fi

files=${1:-2000}
size=${2:-50000}
[ -x "$native" ] || { echo "missing $native: build the native preset first"; exit 1; }
work=$(mktemp -d /tmp/zr-delta-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/out"
echo "making the releases ($files files of $size bytes on average) ..." >&2
python3 "$root/tests/unit/download/delta_releases.py" "$work/www/soft" --files "$files" \
  --size "$size" --maker python --zrpack "$root/build/native/tools/zrpack" \
  --only kept,pct1,pct10,pct10c,pct50 --percent 1 --percent 10 --percent 50 --clustered 10
cp "$work/www/soft/kept.zip" "$work/kept.zip"
echo "package: $(stat -c %s "$work/www/soft/pct1.zip") bytes, $files files" >&2

echo "change: the share of the data changed (c: in one component); changed: the bytes of the" \
  "changed entries' records; fetched: the bytes nginx sent" >&2
printf "%-7s %-9s %-6s %-6s %10s %10s %8s %9s %10s %10s  %s\n" where line change fetch changed \
  fetched "of pkg" requests download verdict check
rows "$work" loopback
rows "$work" 2MB/s
if [ "$(id -u)" = 0 ]; then
  unshare -n bash "$0" --shaped "$work"
fi
