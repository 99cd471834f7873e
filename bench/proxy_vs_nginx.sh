#!/usr/bin/env bash
# Throughput of the stream proxy against nginx for one 100 MiB file on
# loopback, with 1 and 32 connections, and the proxy's resident memory under
# load. Usage: bench/proxy_vs_nginx.sh <build dir> [seconds per run]
set -euo pipefail
BUILD=${1:?build dir}
SECS=${2:-10}
BIN="$BUILD/bench/bench_proxy_server"
[ -x "$BIN" ] || { echo "build bench_proxy_server first" >&2; exit 2; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx" >&2; exit 2; }

WORK=$(mktemp -d)
NGINX_PID=""
PROXY_PID=""
cleanup() {
    [ -n "$PROXY_PID" ] && kill "$PROXY_PID" 2>/dev/null || true
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

head -c $((100 * 1024 * 1024)) /dev/urandom > "$WORK/big.flac"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT=$(free_port)
CLOSE_PORT=$(free_port)
mkdir -p "$WORK/tmp"
cat > "$WORK/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  types { audio/flac flac; }
  server { listen 127.0.0.1:$PORT; root $WORK; }
  # The proxy answers one request per connection; this server does the same.
  server { listen 127.0.0.1:$CLOSE_PORT; root $WORK; keepalive_timeout 0; }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!

# The proxy serves until its stdin closes.
mkfifo "$WORK/in"
XDG_DATA_HOME="$WORK/xdg" VELMORA_SUPPORT_DIR="$WORK/support" \
    "$BIN" "$WORK/big.flac" < "$WORK/in" > "$WORK/proxy.out" 2> "$WORK/proxy.err" &
PROXY_PID=$!
exec 3>"$WORK/in"
for _ in $(seq 100); do grep -q '^URL ' "$WORK/proxy.out" 2>/dev/null && break; sleep 0.1; done
PROXY_URL=$(sed -n 's/^URL //p' "$WORK/proxy.out")
NGINX_URL="http://127.0.0.1:$PORT/big.flac"
CLOSE_URL="http://127.0.0.1:$CLOSE_PORT/big.flac"
sleep 0.5

rate() {  # wrk's Transfer/sec in MiB/s
    wrk -t"$1" -c"$2" -d"${SECS}s" "$3" | awk '/Transfer\/sec/ {
        v=$2; u=substr(v, length(v)-1); n=substr(v, 1, length(v)-2);
        if (u=="GB") n*=1024; else if (u=="KB") n/=1024; else if (u!="MB") n=substr(v,1,length(v)-1)/1048576;
        printf "%.1f", n }'
}

peak_rss() {  # highest VmRSS (KiB) of the proxy while $1 runs in the background (no forks)
    local pid=$1 peak=0 k v _
    while kill -0 "$pid" 2>/dev/null; do
        while read -r k v _; do
            if [ "$k" = "VmRSS:" ] && [ "$v" -gt "$peak" ]; then peak=$v; fi
        done < "/proc/$PROXY_PID/status"
        sleep 0.2
    done
    echo "$peak"
}

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }

# Two alternating rounds per setting; the better round of each server counts
# (the machine is shared, single runs are noisy).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf '%-6s %12s %12s %7s %16s %7s\n' conns "proxy MiB/s" "nginx MiB/s" ratio "nginx-close MiB/s" ratio
for c in 1 32; do
    t=$([ "$c" -eq 1 ] && echo 1 || echo 4)
    rate "$t" "$c" "$PROXY_URL" > "$WORK/p.$c" &
    w=$!
    rss=$(peak_rss $w)
    wait $w
    n1=$(rate "$t" "$c" "$NGINX_URL")
    k1=$(rate "$t" "$c" "$CLOSE_URL")
    p2=$(rate "$t" "$c" "$PROXY_URL")
    n2=$(rate "$t" "$c" "$NGINX_URL")
    k2=$(rate "$t" "$c" "$CLOSE_URL")
    p=$(best "$(cat "$WORK/p.$c")" "$p2")
    n=$(best "$n1" "$n2")
    k=$(best "$k1" "$k2")
    printf '%-6s %12s %12s %7s %16s %7s\n' "$c" "$p" "$n" "$(ratio "$p" "$n")" "$k" "$(ratio "$p" "$k")"
    echo "proxy peak RSS with $c connection(s): $((rss / 1024)) MiB"
done
echo "target: ratio >= 0.90 (nginx-close: nginx also closing after each answer, as the proxy does)"
