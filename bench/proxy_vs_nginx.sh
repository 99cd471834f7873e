#!/usr/bin/env bash
# Throughput of the stream proxy against nginx for one 100 MiB file on
# loopback, with 1 and 32 connections, and the proxy's resident memory under
# load. nginx runs with one worker and with as many workers as the proxy has
# io threads, each also closing every connection after its answer as the
# proxy does. Rounds are interleaved (proxy, then each nginx, in turn) and
# the median round counts; wrk's time-out lies above the longest answer
# (one 100 MiB answer takes about 2 s at 32 connections).
# Usage: bench/proxy_vs_nginx.sh <build dir> [seconds per run] [rounds]
set -euo pipefail
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"
BUILD=${1:?build dir}
SECS=${2:-10}
ROUNDS=${3:-3}
BIN="$BUILD/bench/bench_proxy_server"
[ -x "$BIN" ] || { echo "build bench_proxy_server first" >&2; exit 2; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx" >&2; exit 2; }

WORK=$(mktemp -d)
NGINX_PIDS=()
PROXY_PID=""
cleanup() {
    if [ -n "$PROXY_PID" ] && ! kill -0 "$PROXY_PID" 2>/dev/null; then
        echo "the proxy ended early:" >&2
        tail -5 "$WORK/proxy.err" >&2 || true
    fi
    [ -n "$PROXY_PID" ] && kill "$PROXY_PID" 2>/dev/null || true
    for p in "${NGINX_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    exec 3>&- 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

echo "load at start: $(load) ($(nproc) cores)"
head -c $((100 * 1024 * 1024)) /dev/urandom > "$WORK/big.flac"
# nginx's workers (with a master) run as an unprivileged user: they must read the file.
chmod 755 "$WORK"
chmod 644 "$WORK/big.flac"

# The proxy serves until its stdin closes.
mkfifo "$WORK/in"
XDG_DATA_HOME="$WORK/xdg" VELMORA_SUPPORT_DIR="$WORK/support" \
    "$BIN" "$WORK/big.flac" < "$WORK/in" > "$WORK/proxy.out" 2> "$WORK/proxy.err" &
PROXY_PID=$!
exec 3>"$WORK/in"
wait_for_line "$WORK/proxy.out" URL 100 || true
PROXY_URL=$(field "$WORK/proxy.out" URL)
IO_THREADS=$(field "$WORK/proxy.out" IO_THREADS)
[ -n "$PROXY_URL" ] || { cat "$WORK/proxy.err" >&2; exit 1; }

# nginx_with <name> <workers> <keepalive_timeout> <port>: starts it.
nginx_with() {
    local name=$1 workers=$2 keepalive=$3 port=$4
    mkdir -p "$WORK/$name/tmp"
    cat > "$WORK/$name/nginx.conf" <<CONF
daemon off;
master_process $([ "$workers" -gt 1 ] && echo on || echo off);
worker_processes $workers;
pid $WORK/$name/nginx.pid;
error_log $WORK/$name/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/$name/tmp;
  proxy_temp_path $WORK/$name/tmp;
  fastcgi_temp_path $WORK/$name/tmp;
  uwsgi_temp_path $WORK/$name/tmp;
  scgi_temp_path $WORK/$name/tmp;
  types { audio/flac flac; }
  server { listen 127.0.0.1:$port; root $WORK; keepalive_timeout $keepalive; }
}
CONF
    nginx -p "$WORK/$name" -c "$WORK/$name/nginx.conf" < /dev/null > /dev/null 2>&1 &
    NGINX_PIDS+=($!)
}
P1=$(free_port) P1C=$(free_port) PN=$(free_port) PNC=$(free_port)
nginx_with n1 1 75s "$P1"
nginx_with n1c 1 0 "$P1C"
nginx_with nn "$IO_THREADS" 75s "$PN"
nginx_with nnc "$IO_THREADS" 0 "$PNC"
sleep 0.5
# Targets: name and URL; the proxy first.
TARGETS=("proxy|$PROXY_URL" "nginx-1|http://127.0.0.1:$P1/big.flac" "nginx-1-close|http://127.0.0.1:$P1C/big.flac"
    "nginx-$IO_THREADS|http://127.0.0.1:$PN/big.flac" "nginx-$IO_THREADS-close|http://127.0.0.1:$PNC/big.flac")

# Every server answers the whole file before anything is measured.
for spec in "${TARGETS[@]}"; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "${spec#*|}")
    [ "$got" = "200 $((100 * 1024 * 1024))" ] || { echo "${spec%%|*} answered: $got" >&2; exit 1; }
done

rate() {  # wrk's Transfer/sec in MiB/s
    wrk -t"$1" -c"$2" -d"${SECS}s" --timeout 30s "$3" | awk '/Transfer\/sec/ {
        v=$2; u=substr(v, length(v)-1); n=substr(v, 1, length(v)-2);
        if (u=="GB") n*=1024; else if (u=="KB") n/=1024; else if (u!="MB") n=substr(v,1,length(v)-1)/1048576;
        printf "%.1f\n", n }'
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

PEAK=0
for r in $(seq "$ROUNDS"); do
    for c in 1 32; do
        t=$([ "$c" -eq 1 ] && echo 1 || echo 4)
        for spec in "${TARGETS[@]}"; do
            IFS='|' read -r name url <<< "$spec"
            if [ "$name" = proxy ]; then
                rate "$t" "$c" "$url" >> "$WORK/r.$name.$c" &
                w=$!
                rss=$(peak_rss $w)
                wait $w
                [ "$rss" -gt "$PEAK" ] && PEAK=$rss
            else
                rate "$t" "$c" "$url" >> "$WORK/r.$name.$c"
            fi
        done
    done
    echo "round $r done, load $(load)"
done

echo "$ROUNDS interleaved rounds of ${SECS}s, medians in MiB/s; the proxy has $IO_THREADS io threads"
printf '%-6s %10s' conns proxy
for spec in "${TARGETS[@]:1}"; do printf ' %16s %6s' "${spec%%|*}" ratio; done
echo
for c in 1 32; do
    p=$(median < "$WORK/r.proxy.$c")
    printf '%-6s %10s' "$c" "$p"
    for spec in "${TARGETS[@]:1}"; do
        n=$(median < "$WORK/r.${spec%%|*}.$c")
        printf ' %16s %6s' "$n" "$(ratio "$p" "$n")"
    done
    echo
done
echo "proxy peak RSS under load: $((PEAK / 1024)) MiB"
echo "load at end: $(load)"
echo "target: ratio >= 0.90 against nginx closing each connection as the proxy does"
