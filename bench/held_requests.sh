#!/usr/bin/env bash
# How long the page's requests take while another local process holds
# half-sent requests open: the service as it runs, at a soft limit of 1,024
# descriptors, inside a network namespace made here (only its loopback is
# up, so its ports are its own). A holder process keeps HOLDERS connections
# with partial heads (then heads that grow one line every 2 s) and opens a
# new one whenever the service closes one; a client with the session token
# asks for the catalog's statistics every 0.1 s. Then the same holders run
# as a second account (a throw-away one made here with useradd and removed
# on exit), beside that client and beside one whose requests come split, the
# body 100 ms after the head. Prints, for each form, the holders' count
# beside the client's answered count, p50, p99 and slowest answer (target:
# all answered, each within 1 s past its own gap).
#
#   sudo bash bench/held_requests.sh [build folder] [holders] [requests]
#
# Needs root (ip netns) and a testing build (the token file switch).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-testing}"
holders="${2:-1000}"
requests="${3:-200}"
service="$build/apps/velmora-service/velmora-service"
[ -x "$service" ] || { echo "no service at $service" >&2; exit 1; }

ns="velmora-held-bench-$$"
work="$(mktemp -d /tmp/velmora-held-bench.XXXXXX)"
other="vmbench$$"
made_other=
cleanup() {
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
    [ -z "$made_other" ] || userdel "$other" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "$work"/{home,data,config,cache,runtime}
chmod 700 "$work/runtime"
in_ns() { ip netns exec "$ns" "$@"; }

(
    ulimit -Sn 1024
    exec ip netns exec "$ns" env HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
        XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" VELMORA_TEST_TOKEN_FILE="$work/token" \
        VELMORA_CLOUD_API_BASE=http://127.0.0.1:9 VELMORA_HOSTED_AUTH_BASE_URL=http://127.0.0.1:9/auth \
        "$service" >"$work/service.out" 2>&1
) &
disown $!
log="$work/data/Velmora/logs/VelmoraConnector_rCURRENT.log"
for _ in $(seq 600); do grep -q "proxy ready on port" "$log" 2>/dev/null && [ -s "$work/token" ] && break; sleep 0.1; done
port=$(sed -n 's/.*\[Service\] proxy ready on port \([0-9]*\).*/\1/p' "$log" | head -1)
[ -n "$port" ] || { echo "the service did not start" >&2; cat "$work/service.out" >&2; exit 1; }
echo "service on port $port in $ns ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"

# The client: <requests> requests 0.1 s apart, whole or ("split") with the
# body 0.1 s after the head; prints answered, p50, p99 and max in ms.
client() {
    in_ns python3 - "$port" "$(cat "$work/token")" "$1" "${2:-whole}" <<'PY'
import socket, sys, time
port, token, n, form = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
if form == "split":
    body = b'{"path":"/nowhere"}'
    parts = [("POST /api/catalog/scan-skips/retry HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
              "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (port, token, len(body))).encode(),
             body]
else:
    parts = [("GET /api/catalog/stats HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n"
              % (port, token)).encode()]
took, answered, nxt = [], 0, time.monotonic()
for _ in range(n):
    time.sleep(max(0.0, nxt - time.monotonic()))
    nxt += 0.1
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    for i, part in enumerate(parts):
        if i:
            time.sleep(0.1)
        s.sendall(part)
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    took.append((time.monotonic() - t0) * 1000)
    answered += out.startswith(b"HTTP/1.1 ") and not out.startswith(b"HTTP/1.1 503 ")
took.sort()
pick = lambda q: took[min(len(took) - 1, int(q * len(took)))]
print("answered %d/%d p50 %.1f ms p99 %.1f ms max %.1f ms" % (answered, n, pick(0.5), pick(0.99), took[-1]))
PY
}

for _ in $(seq 600); do [ "$(client 1 | cut -d' ' -f2)" = "1/1" ] && break; sleep 0.1; done
echo "no holders: $(client "$requests")"
echo "no holders, split requests: $(client "$requests" split)"
# hold <mode> <label> [account]: runs the holders (as that account when
# given) while the client asks in each of the forms that follow.
hold() {
    local mode="$1" label="$2" account="$3"
    shift 3
    rm -f "$work/holders"
    local as=() python=python3
    # The system's own Python: one under root's home is not the other account's to run.
    [ -z "$account" ] || {
        as=(setpriv --reuid="$(id -u "$account")" --regid="$(id -g "$account")" --clear-groups --)
        python=/usr/bin/python3
    }
    # Started directly (not through a function) so that $! is the holder itself.
    ip netns exec "$ns" "${as[@]}" "$python" "$root/tests/service/request_holders.py" 127.0.0.1 "$port" \
        "$holders" "$mode" "$work/holders" &
    holder=$!
    for _ in $(seq 600); do [ -s "$work/holders" ] && break; sleep 0.1; done
    for form in "$@"; do
        result=$(client "$requests" "$form")
        echo "$label, $form requests: holders $holders ($(cat "$work/holders")): $result"
    done
    kill "$holder"
    wait "$holder" 2>/dev/null || true
}

for mode in partial trickle; do hold "$mode" "$mode" "" whole; done
if useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "$other" 2>/dev/null; then
    made_other=1
    chmod 777 "$work"
    hold partial "second account, partial" "$other" whole split
else
    echo "second account: skipped (useradd failed)"
fi
