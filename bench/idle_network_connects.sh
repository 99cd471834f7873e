#!/usr/bin/env bash
# Connects per minute of the desktop program with its service on a network
# with no renderer: the program of a testing build runs inside a network
# namespace made here, whose only link leads to an otherwise empty /24 and
# whose default route points at an address nobody holds (nothing leaves it).
# The namespace's own TCP counter (ActiveOpens) counts every connect made
# inside. Prints the count of each minute, the first minute's, and the
# average over minutes 3-10, beside the targets (3,000 and 800).
#
#   sudo bash bench/idle_network_connects.sh [build folder] [minutes]
#
# Needs root (ip netns), Xvfb (xvfb-run) and a build with
# VELMORA_TESTING_BUILD=ON (the program's blank-page switches).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-testing}"
minutes="${2:-10}"
program="$build/apps/velmora/velmora"
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || exec xvfb-run -a bash "$0" "$@"

ns="velmora-idle-bench-$$"
host_if="vib$$h"
ns_if="vib$$n"
subnet="198.18.201"
work="$(mktemp -d /tmp/velmora-idle-bench.XXXXXX)"
cleanup() {
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip link del "$host_if" 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip link add "$host_if" type veth peer name "$ns_if" netns "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link set "$ns_if" addrgenmode none
ip -n "$ns" addr add "$subnet.2/24" dev "$ns_if"
ip -n "$ns" link set "$ns_if" up
ip -n "$ns" route add default via "$subnet.254" dev "$ns_if"
ip link set "$host_if" up

mkdir -p "$work"/{home,data,config,cache,runtime}
chmod 700 "$work/runtime"
echo '<!DOCTYPE html><html><head><title>idle</title></head><body></body></html>' >"$work/page.html"
opens() { ip netns exec "$ns" awk '/^Tcp:/ { if (n++) print $6 }' /proc/net/snmp; }

start=$(opens)
ip netns exec "$ns" env HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" DISPLAY="$DISPLAY" \
    VELMORA_TEST_NO_BOOT_ROAD=1 VELMORA_TEST_PAGE_FILE="$work/page.html" \
    VELMORA_TEST_PAGE_URL=https://app.velmora.example/ "$program" >"$work/program.log" 2>&1 &
disown $!  # ended by the clean-up, with the service it started
echo "program: $program ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"

last=$start
first=0
later=0
for m in $(seq "$minutes"); do
    sleep 60
    now=$(opens)
    n=$((now - last))
    last=$now
    echo "minute $m: $n connects"
    [ "$m" -eq 1 ] && first=$n
    [ "$m" -ge 3 ] && later=$((later + n))
done
echo "first minute: $first connects (target <= 3000)"
if [ "$minutes" -ge 3 ]; then
    awk -v s="$later" -v k="$((minutes - 2))" -v last="$minutes" \
        'BEGIN { printf "minutes 3-%d: %.0f connects a minute on average (target <= 800)\n", last, s / k }'
fi
