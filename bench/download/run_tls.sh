#!/usr/bin/env bash
# Download speed and memory over TLS, by hand: bash bench/download/run_tls.sh [runs]
# Needs the native and windows-test builds and root (a private mount namespace, where the test
# root is in the system's CA bundle and zr-tls.test in /etc/hosts, as Wine's SChannel needs).
# Prints one table, for a 1 GiB file from nginx on loopback: natively curl -o and the service
# over the same TLS; under Wine the service over TLS and over plain HTTP from the same nginx;
# the peak resident memory of each.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${ZR_BENCH_NS:-}" != 1 ]; then
  exec unshare -m --propagation private env ZR_BENCH_NS=1 bash "$0" "$@"
fi
runs=${1:-3}
native=$root/build/native/bench/download
win=$root/build/windows-test/bench/download
for f in "$native/zr_fetch" "$win/zr_fetch.exe"; do
  [ -x "$f" ] || { echo "missing $f: build the native and windows-test presets first"; exit 1; }
done

work=$(mktemp -d /tmp/zr-bench-tls.XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "${ZR_BENCH_WINE:-}" ]; then wine_session_stop || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

certs=$work/certs
bash "$root/tests/tls/make_certs.sh" "$certs" >/dev/null
mount --bind "$certs/bundle.pem" /etc/ssl/certs/ca-certificates.crt
mount --bind "$certs/hosts" /etc/hosts
export SSL_CERT_FILE=$certs/bundle.pem
unset SSL_CERT_DIR

mkdir -p "$work/www" "$work/tmp" "$work/out"
head -c 1073741824 /dev/urandom >"$work/www/1g.bin"

ports=$(python3 -c 'import socket
h=[socket.socket() for _ in range(2)]
[s.bind(("127.0.0.1",0)) for s in h]
print(*[s.getsockname()[1] for s in h])')
read -r tport pport <<<"$ports"
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; error_log $work/error.log; pid $work/nginx.pid;
events { worker_connections 64; }
http { access_log off; client_body_temp_path $work/tmp; proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp; uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$tport ssl; root $work/www; sendfile on;
    ssl_certificate $certs/good.pem; ssl_certificate_key $certs/leaf.key;
    ssl_protocols TLSv1.2 TLSv1.3; }
  server { listen 127.0.0.1:$pport; root $work/www; sendfile on; } }
CONF
nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
tls=https://zr-tls.test:$tport
plain=http://127.0.0.1:$pport
for _ in $(seq 100); do curl -s -o /dev/null "$tls/" && break; sleep 0.05; done
negotiated=$(openssl s_client -connect "127.0.0.1:$tport" -servername zr-tls.test </dev/null 2>/dev/null \
  | grep -m1 '^New,' || true)

# Timed runs and the best of each (time_once, keep).
source "$root/bench/download/timing.sh"

src=$work/www/1g.bin
for _ in $(seq "$runs"); do
  time_once "$work/out/c.bin" "$src" /usr/bin/time -f 'peak %M KiB' \
    curl -s -o "$work/out/c.bin" "$tls/1g.bin"
  keep "curl -o, TLS (native)"
  time_once "$work/out/z.bin" "$src" "$native/zr_fetch" "$tls/1g.bin" "$work/out/z.bin"
  keep "zrupdater service, TLS (native)"
done

start_wine
for _ in $(seq "$runs"); do
  time_once "$work/out/wt.bin" "$src" wine "$win/zr_fetch.exe" "$tls/1g.bin" "$(wpath "$work/out/wt.bin")"
  keep "zr_fetch.exe, TLS (Wine)"
  time_once "$work/out/wp.bin" "$src" wine "$win/zr_fetch.exe" "$plain/1g.bin" "$(wpath "$work/out/wp.bin")"
  keep "zr_fetch.exe, plain HTTP (Wine)"
done

echo
echo "nginx offers TLS 1.2 and 1.3; OpenSSL's client gets: $negotiated"
printf '%-34s %8s %6s   %s\n' "1 GiB from nginx on loopback" "best s" "MB/s" "every run (s) | the tool's own line of the best"
for label in "curl -o, TLS (native)" "zrupdater service, TLS (native)" \
             "zr_fetch.exe, TLS (Wine)" "zr_fetch.exe, plain HTTP (Wine)"; do
  printf '%-34s %8.3f %6.0f  %s | %s\n' "$label" "${best[$label]}" \
    "$(echo "1073741824 / ${best[$label]} / 1000000" | bc -l)" "${all[$label]}" "${extra[$label]}"
done
n=${best["zrupdater service, TLS (native)"]}; c=${best["curl -o, TLS (native)"]}
wt=${best["zr_fetch.exe, TLS (Wine)"]}; wp=${best["zr_fetch.exe, plain HTTP (Wine)"]}
printf '\nnative service / curl -o over TLS: %.3f (below 1 is faster)\n' "$(echo "$n / $c" | bc -l)"
printf 'Wine: TLS / plain HTTP of the same exe: %.3f\n' "$(echo "$wt / $wp" | bc -l)"
