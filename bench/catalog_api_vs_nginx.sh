#!/usr/bin/env bash
# The catalog API of the local server against nginx serving the same bytes
# (sendfile on, each connection closed after its answer as the local server
# does), with 1 and 64 clients: the cached album page, album pages at random
# offsets (mostly rendered afresh) and one album's track list. Rounds are
# interleaved (ours, then nginx, for every case in turn) and the median round
# counts. Also: how long the first /api/catalog/stats takes after a start on
# the catalog (and on a catalog never counted before), the
# server's resident memory before and after, and the machine's load.
# Usage: bench/catalog_api_vs_nginx.sh <build dir> [seconds per run] [rounds] [tracks]
set -euo pipefail
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"
BUILD=${1:?build dir}
SECS=${2:-10}
ROUNDS=${3:-3}
TRACKS=${4:-500000}
BIN="$BUILD/bench/bench_catalog_api_server"
[ -x "$BIN" ] || { echo "build bench_catalog_api_server first" >&2; exit 2; }
command -v wrk >/dev/null && command -v nginx >/dev/null && command -v curl >/dev/null &&
    command -v python3 >/dev/null || { echo "needs wrk, nginx, curl and python3" >&2; exit 2; }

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

echo "load at start: $(load) ($(nproc) cores)"
mkdir -p "$WORK/support" "$WORK/xdg" "$WORK/home" "$WORK/tmp" "$WORK/www/api/catalog/album"
mkfifo "$WORK/in"
# Starts the server on the catalog of $WORK/support (made on the first start).
start_server() {
    : > "$WORK/server.out"
    HOME="$WORK/home" XDG_DATA_HOME="$WORK/xdg" VELMORA_SUPPORT_DIR="$WORK/support" VELMORA_BENCH_TRACKS="$TRACKS" \
        "$BIN" < "$WORK/in" > "$WORK/server.out" 2> "$WORK/server.err" &
    SERVER_PID=$!
    exec 3>"$WORK/in"
    wait_for_line "$WORK/server.out" TOKEN 6000 || true
    PORT=$(field "$WORK/server.out" PORT)
    TOKEN=$(field "$WORK/server.out" TOKEN)
    [ -n "$TOKEN" ] || { cat "$WORK/server.err" >&2; exit 1; }
    BASE="http://127.0.0.1:$PORT"
    HDR=(-H "Host: 127.0.0.1:$PORT" -H "Authorization: Bearer $TOKEN")
}
first_stats_ms() {
    curl -sf "${HDR[@]}" -o "$WORK/stats.json" -w '%{time_total}' "$BASE/api/catalog/stats" |
        awk '{ printf "%.1f", $1 * 1000 }'
}
start_server
rss() { awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$SERVER_PID/status"; }
RSS_START=$(rss)

# The first statistics of a catalog never counted before.
STATS_NEW_MS=$(first_stats_ms)
PAGE="/api/catalog/albums?limit=200&offset=0"
curl -sf "${HDR[@]}" "$BASE$PAGE" -o "$WORK/www/api/catalog/albums"
ALBUM_ID=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["albums"][0]["id"])' \
    "$WORK/www/api/catalog/albums")
ALBUM_PATH="/api/catalog/album/$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$ALBUM_ID")"
curl -sf "${HDR[@]}" "$BASE$ALBUM_PATH" -o "$WORK/album.json"
# nginx keeps the track list under a plain name and serves it at the same path.
cp "$WORK/album.json" "$WORK/www/api/catalog/album/track-list"
ALBUMS=$((TRACKS / 10))
MAX_OFFSET=$((ALBUMS > 200 ? ALBUMS - 200 : 0))
cat > "$WORK/random.lua" <<LUA
local n = 0
setup = function(thread) n = n + 1; thread:set("seed", n) end
init = function() math.randomseed(os.time() * 1000 + seed) end
request = function()
  return wrk.format("GET", "/api/catalog/albums?limit=200&offset=" .. math.random(0, $MAX_OFFSET))
end
LUA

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
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  default_type application/json;
  # The local server answers one request per connection and says
  # "Connection: close"; so does this one.
  server {
    listen 127.0.0.1:$NPORT;
    root $WORK/www;
    keepalive_timeout 0;
    location /api/catalog/album/ { try_files /api/catalog/album/track-list =404; }
  }
}
CONF
# Not holding the server's stdin open: its end is what stops it.
nginx -p "$WORK" -c "$WORK/nginx.conf" 3>&- &
NGINX_PID=$!
NBASE="http://127.0.0.1:$NPORT"
for _ in $(seq 50); do curl -sf "$NBASE$PAGE" -o /dev/null && break; sleep 0.1; done
cmp -s "$WORK/album.json" <(curl -sf "$NBASE$ALBUM_PATH") || { echo "nginx does not serve the track list" >&2; exit 1; }

run() {  # threads clients url [wrk args...]: prints "<requests/s> <p99 ms>"
    wrk -t"$1" -c"$2" -d"${SECS}s" --timeout 10s --latency "${@:4}" "$3" | awk '
        /Requests\/sec/ { rps = $2 }
        /^ +99%/ { v = $2; u = v; gsub(/[0-9.]/, "", u); n = v + 0;
                   if (u == "us") n /= 1000; else if (u == "s") n *= 1000; p99 = n }
        END { printf "%.0f %.2f\n", rps, p99 }'
}

# Cases: name, our target, nginx target, extra wrk arguments for both.
CASES=("cached-page|$PAGE|$PAGE|" "random-pages|$PAGE|$PAGE|-s $WORK/random.lua" "track-list|$ALBUM_PATH|$ALBUM_PATH|")
for r in $(seq "$ROUNDS"); do
    for c in 1 64; do
        t=$([ "$c" -eq 1 ] && echo 1 || echo 4)
        for spec in "${CASES[@]}"; do
            IFS='|' read -r name ours theirs extra <<< "$spec"
            # shellcheck disable=SC2086
            run "$t" "$c" "$BASE$ours" "${HDR[@]}" $extra >> "$WORK/ours.$name.$c"
            # shellcheck disable=SC2086
            run "$t" "$c" "$NBASE$theirs" $extra >> "$WORK/nginx.$name.$c"
        done
    done
    echo "round $r done, load $(load), server RSS $(rss) MiB"
done

echo "catalog: $TRACKS tracks, $ALBUMS albums; album page $(stat -c %s "$WORK/www/api/catalog/albums") bytes," \
    "track list $(stat -c %s "$WORK/album.json") bytes; $ROUNDS interleaved rounds of ${SECS}s, medians"
printf '%-13s %7s %10s %11s %11s %12s %7s\n' case clients "ours req/s" "ours p99 ms" "nginx req/s" "nginx p99 ms" ratio
for spec in "${CASES[@]}"; do
    IFS='|' read -r name _ _ _ <<< "$spec"
    for c in 1 64; do
        orps=$(cut -d' ' -f1 "$WORK/ours.$name.$c" | median)
        op99=$(cut -d' ' -f2 "$WORK/ours.$name.$c" | median)
        nrps=$(cut -d' ' -f1 "$WORK/nginx.$name.$c" | median)
        np99=$(cut -d' ' -f2 "$WORK/nginx.$name.$c" | median)
        printf '%-13s %7s %10s %11s %11s %12s %7s\n' "$name" "$c" "$orps" "$op99" "$nrps" "$np99" "$(ratio "$orps" "$nrps")"
    done
done
RSS_END=$(rss)
echo "server RSS: $RSS_START MiB before, $RSS_END MiB after (x$(ratio "$RSS_END" "$RSS_START"))"
# The first statistics after a start on the same catalog.
exec 3>&-
wait "$SERVER_PID" 2>/dev/null || true
start_server
STATS_MS=$(first_stats_ms)
echo "first /api/catalog/stats: $STATS_MS ms after a start on this catalog, $STATS_NEW_MS ms on a catalog never counted"
echo "load at end: $(load)"
echo "targets: random pages p99 <= 50 ms at 64 clients and >= 200 req/s at 1 client; cached page ratio >= 0.8;"
echo "track list ratio >= 0.5; first stats <= 100 ms; RSS after <= 1.5x before"
