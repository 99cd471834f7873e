#!/usr/bin/env bash
# Instructions per uncached album page of the local server under callgrind,
# on one generated catalog (made once, natively), 200-album pages, each
# offset asked once so that no answer comes from the rendered-answer cache:
#   cold:  a fresh start, pages at 100, 300, 500, ... (no album shown twice);
#   warm:  then, after every album was shown (pages at multiples of 200), at
#          seeded random offsets;
#   mixed: another fresh start, the same seeded random offsets from the first
#          request on.
# Counts are taken between callgrind_control's zero and dump, all threads;
# with VELMORA_CALLGRIND_KEEP naming a folder, the dumps are kept there for
# callgrind_annotate.
set -euo pipefail
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"
BIN=${1:?server binary (bench_catalog_api_server)}
TRACKS=${2:-20000}
PAGES=${3:-40}
CORES=${4:-0-7}
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null || { echo "needs valgrind" >&2; exit 2; }
WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/gen/support" "$WORK/gen/xdg" "$WORK/gen/home"

# start <folder> [wrapper...]: the server on the catalog of <folder>/support.
start() {
    local dir=$1
    shift
    : > "$dir/out"
    mkfifo "$dir/in"
    HOME="$dir/home" XDG_DATA_HOME="$dir/xdg" VELMORA_SUPPORT_DIR="$dir/support" VELMORA_BENCH_TRACKS="$TRACKS" \
        taskset -c "$CORES" "$@" "$BIN" < "$dir/in" > "$dir/out" 2> "$dir/err" &
    SERVER_PID=$!
    exec 3>"$dir/in"
    wait_for_line "$dir/out" TOKEN 36000 || { cat "$dir/err" >&2; exit 1; }
    PORT=$(field "$dir/out" PORT)
    HDR=(-H "Host: 127.0.0.1:$PORT" -H "Authorization: Bearer $(field "$dir/out" TOKEN)")
}
stop() {
    exec 3>&-
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
}
get() { curl -sf "${HDR[@]}" -o /dev/null "http://127.0.0.1:$PORT/api/catalog/albums?limit=200&offset=$1"; }

start "$WORK/gen"
stop
ALBUMS=$((TRACKS / 50 * 50 / 10))
# Seeded offsets, none that another pass asks.
mapfile -t OFFSETS < <(python3 -c "
import random, sys
r = random.Random(20261231)
pool = [o for o in range(0, max(1, $ALBUMS - 200)) if o % 200 not in (0, 100)]
print('\n'.join(str(o) for o in r.sample(pool, $PAGES)))")

# pass <label> <offsets...>: the instructions per page of the pages at the offsets.
pass() {
    local label=$1
    shift
    callgrind_control -z "$SERVER_PID" > /dev/null 2>&1
    for o in "$@"; do get "$o"; done
    callgrind_control -d "$label" "$SERVER_PID" > /dev/null 2>&1
    local file
    file=$(ls -t "$WORK"/cg/callgrind.out.* | head -1)
    awk -v n="$#" -v l="$label" '/^(summary|totals):/ { s = $2 } END { printf "%s: %.0f instructions/request (%d pages)\n", l, s / n, n }' "$file"
}
# A fresh server under callgrind on a copy of the generated catalog; the
# catalog view settles on its first requests (past the end: no album shown).
fresh() {
    rm -rf "$WORK/run" && cp -a "$WORK/gen" "$WORK/run" && rm -f "$WORK/run/in" "$WORK/run/out"
    mkdir -p "$WORK/cg"
    start "$WORK/run" valgrind --tool=callgrind --callgrind-out-file="$WORK/cg/callgrind.out.%p"
    get "$ALBUMS" && sleep 2 && get "$ALBUMS"
}
COLD=() FILL=()
for ((o = 100; o + 200 <= ALBUMS; o += 200)); do COLD+=("$o"); done
for ((o = 0; o < ALBUMS; o += 200)); do FILL+=("$o"); done
fresh
pass cold "${COLD[@]}"
for o in "${FILL[@]}"; do get "$o"; done
pass warm "${OFFSETS[@]}"
stop
fresh
pass mixed "${OFFSETS[@]}"
stop
[ -n "${VELMORA_CALLGRIND_KEEP:-}" ] && mkdir -p "$VELMORA_CALLGRIND_KEEP" && cp "$WORK"/cg/callgrind.out.* "$VELMORA_CALLGRIND_KEEP/"
echo "load $(load); tracks $TRACKS, albums $ALBUMS, cores $CORES"
