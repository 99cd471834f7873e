#!/usr/bin/env bash
# Requests per second and p99 latency of /api/catalog/albums (a catalog of
# 20,000 tracks) from the local server, against nginx serving the same bytes,
# with 1 and 64 clients; and the server's resident memory before, after the
# first run and after the last. Usage: bench/catalog_api_vs_nginx.sh <build dir> [seconds per run]
set -euo pipefail
BUILD=${1:?build dir}
SECS=${2:-10}
BIN="$BUILD/bench/bench_catalog_api_server"
[ -x "$BIN" ] || { echo "build bench_catalog_api_server first" >&2; exit 2; }
command -v wrk >/dev/null && command -v nginx >/dev/null && command -v curl >/dev/null ||
    { echo "needs wrk, nginx and curl" >&2; exit 2; }

WORK=$(mktemp -d)
NGINX_PID=""
SERVER_PID=""
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/support" "$WORK/xdg" "$WORK/home" "$WORK/tmp" "$WORK/www/api/catalog"
mkfifo "$WORK/in"
HOME="$WORK/home" XDG_DATA_HOME="$WORK/xdg" VELMORA_SUPPORT_DIR="$WORK/support" \
    "$BIN" < "$WORK/in" > "$WORK/server.out" 2> "$WORK/server.err" &
SERVER_PID=$!
exec 3>"$WORK/in"
for _ in $(seq 1200); do grep -q '^TOKEN ' "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/^PORT //p' "$WORK/server.out")
TOKEN=$(sed -n 's/^TOKEN //p' "$WORK/server.out")
[ -n "$TOKEN" ] || { cat "$WORK/server.err" >&2; exit 1; }
URL="http://127.0.0.1:$PORT/api/catalog/albums"
HDR=(-H "Host: 127.0.0.1:$PORT" -H "Authorization: Bearer $TOKEN")
curl -sf "${HDR[@]}" "$URL" -o "$WORK/www/api/catalog/albums"
BYTES=$(stat -c %s "$WORK/www/api/catalog/albums")

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
NPORT=$(free_port)
cat > "$WORK/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  default_type application/json;
  # The local server answers one request per connection; so does this one.
  server { listen 127.0.0.1:$NPORT; root $WORK/www; keepalive_timeout 0; }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!
NURL="http://127.0.0.1:$NPORT/api/catalog/albums"
for _ in $(seq 50); do curl -sf "$NURL" -o /dev/null && break; sleep 0.1; done

rss() { awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$SERVER_PID/status"; }
run() {  # prints "<requests/s> <p99 ms>"
    wrk -t"$1" -c"$2" -d"${SECS}s" --latency "${@:4}" "$3" | awk '
        /Requests\/sec/ { rps = $2 }
        /^ +99%/ { v = $2; u = v; gsub(/[0-9.]/, "", u); n = v + 0;
                   if (u == "us") n /= 1000; else if (u == "s") n *= 1000; p99 = n }
        END { printf "%.0f %.2f\n", rps, p99 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "answer: $BYTES bytes"
echo "server RSS at start: $(rss) MiB"
printf '%-8s %10s %12s %10s %12s %7s\n' clients "ours req/s" "ours p99 ms" "nginx req/s" "nginx p99 ms" ratio
for c in 1 64; do
    t=$([ "$c" -eq 1 ] && echo 1 || echo 4)
    read -r orps op99 < <(run "$t" "$c" "$URL" "${HDR[@]}")
    read -r nrps np99 < <(run "$t" "$c" "$NURL")
    printf '%-8s %10s %12s %10s %12s %7s\n' "$c" "$orps" "$op99" "$nrps" "$np99" "$(ratio "$orps" "$nrps")"
    echo "server RSS after $c client(s): $(rss) MiB"
done
read -r orps op99 < <(run 4 64 "$URL" "${HDR[@]}")
echo "second 64-client run: $orps req/s, p99 $op99 ms; server RSS $(rss) MiB"
echo "targets: ratio >= 0.5 with 64 clients, p99 < 50 ms, RSS flat between runs"
