#!/usr/bin/env bash
# The catalog API of the local server against nginx serving the same bytes
# (sendfile on, each connection closed after its answer as the local server
# does), with 1 and 64 clients: the cached album page, album pages at random
# offsets (mostly rendered afresh) and one album's track list. Both servers
# run pinned to the same cores (VELMORA_BENCH_CORES, default the 4 cores
# 11-14; nginx with one worker per core) and wrk to others
# (VELMORA_BENCH_WRK_CORES, default 9-10). Rounds are interleaved (ours, then
# nginx, for every case in turn) and the median round counts; every
# throughput is printed with the CPU seconds the server spent on it and its
# CPU per request, and the ratios in both. Also: how long the first
# /api/catalog/stats takes after a start on the catalog (and on a catalog
# never counted before), the server's resident memory before and after, and
# the machine's load. Generating the catalog takes a while at 500,000
# tracks: with VELMORA_BENCH_CATALOG_CACHE naming a folder, the generated
# catalog is kept there (before anything counted it) and later runs start
# from a copy of it.
# Usage: bench/catalog_api_vs_nginx.sh <build dir> [seconds per run] [rounds] [tracks]
set -euo pipefail
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"
BUILD=${1:?build dir}
SECS=${2:-10}
ROUNDS=${3:-3}
TRACKS=${4:-500000}
BIN="$BUILD/bench/bench_catalog_api_server"
CORES=${VELMORA_BENCH_CORES:-11-14}
WRK_CORES=${VELMORA_BENCH_WRK_CORES:-9-10}
CACHE=${VELMORA_BENCH_CATALOG_CACHE:-}
# The number of cores in a taskset list ("11-14", "0,2,4-5").
count_cores() {
    local n=0 part
    for part in ${1//,/ }; do
        if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
    done
    echo "$n"
}
NCORES=$(count_cores "$CORES")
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

echo "load at start: $(load) ($(nproc) cores); servers on cores $CORES ($NCORES), wrk on cores $WRK_CORES"
mkdir -p "$WORK/support" "$WORK/xdg" "$WORK/home" "$WORK/tmp" "$WORK/www/api/catalog/album"
mkfifo "$WORK/in"
# Starts the server on the catalog of $WORK/support (made on the first start).
start_server() {
    : > "$WORK/server.out"
    HOME="$WORK/home" XDG_DATA_HOME="$WORK/xdg" VELMORA_SUPPORT_DIR="$WORK/support" VELMORA_BENCH_TRACKS="$TRACKS" \
        taskset -c "$CORES" "$BIN" < "$WORK/in" > "$WORK/server.out" 2> "$WORK/server.err" &
    SERVER_PID=$!
    exec 3>"$WORK/in"
    wait_for_line "$WORK/server.out" TOKEN 6000 || true
    PORT=$(field "$WORK/server.out" PORT)
    TOKEN=$(field "$WORK/server.out" TOKEN)
    [ -n "$TOKEN" ] || { cat "$WORK/server.err" >&2; exit 1; }
    BASE="http://127.0.0.1:$PORT"
    HDR=(-H "Host: 127.0.0.1:$PORT" -H "Authorization: Bearer $TOKEN")
}
# "<ms> <server CPU ms>" of the first statistics.
first_stats_ms() {
    local before ms
    before=$(cpu_s "$SERVER_PID")
    ms=$(curl -sf "${HDR[@]}" -o "$WORK/stats.json" -w '%{time_total}' "$BASE/api/catalog/stats" |
        awk '{ printf "%.1f", $1 * 1000 }')
    echo "$ms $(awk -v a="$before" -v b="$(cpu_s "$SERVER_PID")" 'BEGIN { printf "%.1f", (b - a) * 1000 }')"
}
stop_server() {
    exec 3>&-
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
}
# A kept catalog is named by its size and the generator's text, so that a
# changed generator makes a new one.
KEPT=""
if [ -n "$CACHE" ]; then
    KEPT="$CACHE/catalog-$TRACKS-$(sha1sum "$(dirname "$0")/bench_catalog_api_server.cpp" | cut -c1-12)"
    [ -d "$KEPT" ] && cp -a "$KEPT/." "$WORK/support/" && echo "catalog copied from $KEPT"
fi
start_server
if [ -n "$KEPT" ] && [ ! -d "$KEPT" ]; then
    # Kept as generated: stopped before anything reads it.
    stop_server
    mkdir -p "$CACHE"
    cp -a "$WORK/support" "$KEPT.part" && mv "$KEPT.part" "$KEPT" && echo "catalog kept in $KEPT"
    start_server
fi
# CPU seconds so far of the processes given (utime + stime of all their threads).
cpu_s() {
    local tick
    tick=$(getconf CLK_TCK)
    for p in "$@"; do cut -d')' -f2- "/proc/$p/stat"; done |
        awk -v t="$tick" '{ s += $12 + $13 } END { printf "%.3f", s / t }'
}
rss() { awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$SERVER_PID/status"; }
RSS_START=$(rss)

# The first statistics of a catalog never counted before.
read -r STATS_NEW_MS STATS_NEW_CPU <<< "$(first_stats_ms)"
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
# Workers as this user: they read the files of this run's folder.
user $(id -un) $(id -gn);
worker_processes $NCORES;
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
taskset -c "$CORES" nginx -p "$WORK" -c "$WORK/nginx.conf" 3>&- &
NGINX_PID=$!
NBASE="http://127.0.0.1:$NPORT"
for _ in $(seq 50); do curl -sf "$NBASE$PAGE" -o /dev/null && break; sleep 0.1; done
cmp -s "$WORK/album.json" <(curl -sf "$NBASE$ALBUM_PATH") || { echo "nginx does not serve the track list" >&2; exit 1; }

# nginx's master and workers.
nginx_pids() { echo "$NGINX_PID" $(pgrep -P "$NGINX_PID"); }
# run <pids> <threads> <clients> <url> [wrk args...]: prints "<requests/s>
# <p99 ms> <server CPU s> <server CPU ms per request>".
run() {
    local pids=$1 before after out
    shift
    # shellcheck disable=SC2086
    before=$(cpu_s $pids)
    out=$(taskset -c "$WRK_CORES" wrk -t"$1" -c"$2" -d"${SECS}s" --timeout 10s --latency "${@:4}" "$3")
    # shellcheck disable=SC2086
    after=$(cpu_s $pids)
    awk -v cpu="$(awk -v a="$before" -v b="$after" 'BEGIN { print b - a }')" '
        /requests in/ { n = $1 }
        /Requests\/sec/ { rps = $2 }
        /^ +99%/ { v = $2; u = v; gsub(/[0-9.]/, "", u); x = v + 0;
                   if (u == "us") x /= 1000; else if (u == "s") x *= 1000; p99 = x }
        END { printf "%.0f %.2f %.2f %.3f\n", rps, p99, cpu, (n > 0 ? cpu * 1000 / n : 0) }' <<< "$out"
}

# Cases: name, our target, nginx target, extra wrk arguments for both.
CASES=("cached-page|$PAGE|$PAGE|" "random-pages|$PAGE|$PAGE|-s $WORK/random.lua" "track-list|$ALBUM_PATH|$ALBUM_PATH|")
for r in $(seq "$ROUNDS"); do
    for c in 1 64; do
        t=$([ "$c" -eq 1 ] && echo 1 || echo 4)
        for spec in "${CASES[@]}"; do
            IFS='|' read -r name ours theirs extra <<< "$spec"
            # shellcheck disable=SC2086
            run "$SERVER_PID" "$t" "$c" "$BASE$ours" "${HDR[@]}" $extra >> "$WORK/ours.$name.$c"
            # shellcheck disable=SC2086
            run "$(nginx_pids)" "$t" "$c" "$NBASE$theirs" $extra >> "$WORK/nginx.$name.$c"
        done
    done
    echo "round $r done, load $(load), server RSS $(rss) MiB"
done

echo "catalog: $TRACKS tracks, $ALBUMS albums; album page $(stat -c %s "$WORK/www/api/catalog/albums") bytes," \
    "track list $(stat -c %s "$WORK/album.json") bytes; $ROUNDS interleaved rounds of ${SECS}s, medians;" \
    "both servers on $NCORES cores ($CORES), wrk on $WRK_CORES"
# col <file> <n>: the median of column n over the rounds.
col() { cut -d' ' -f"$2" "$1" | median; }
printf '%-13s %3s | %8s %8s %7s %8s | %8s %8s %7s %8s | %7s %8s\n' case cl "req/s" "p99 ms" "CPU s" "CPU ms/r" \
    "req/s" "p99 ms" "CPU s" "CPU ms/r" "req/s" "CPU/req"
printf '%-13s %3s | %-35s | %-35s | %s\n' "" "" "ours" "nginx" "ours / nginx"
for spec in "${CASES[@]}"; do
    IFS='|' read -r name _ _ _ <<< "$spec"
    for c in 1 64; do
        o="$WORK/ours.$name.$c" n="$WORK/nginx.$name.$c"
        printf '%-13s %3s | %8s %8s %7s %8s | %8s %8s %7s %8s | %7s %8s\n' "$name" "$c" \
            "$(col "$o" 1)" "$(col "$o" 2)" "$(col "$o" 3)" "$(col "$o" 4)" \
            "$(col "$n" 1)" "$(col "$n" 2)" "$(col "$n" 3)" "$(col "$n" 4)" \
            "$(ratio "$(col "$o" 1)" "$(col "$n" 1)")" "$(ratio "$(col "$o" 4)" "$(col "$n" 4)")"
    done
done
RSS_END=$(rss)
echo "server RSS: $RSS_START MiB before, $RSS_END MiB after (x$(ratio "$RSS_END" "$RSS_START"))"
# The first statistics after a start on the same catalog.
stop_server
start_server
read -r STATS_MS STATS_CPU <<< "$(first_stats_ms)"
echo "first /api/catalog/stats: $STATS_MS ms ($STATS_CPU CPU ms) after a start on this catalog," \
    "$STATS_NEW_MS ms ($STATS_NEW_CPU CPU ms) on a catalog never counted"
echo "load at end: $(load)"
echo "targets: random pages p99 <= 40 ms at 64 clients, CPU per request <= 15x nginx's and >= 200 req/s at 1 client;"
echo "cached page ratio >= 0.8; track list ratio >= 0.5; first stats <= 100 ms; RSS after <= 1.5x before"
