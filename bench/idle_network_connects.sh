#!/usr/bin/env bash
# Connects per minute of the desktop program with its service on an empty
# network: the program runs as it ships (its start page, the cloud shell and
# the boot watchdog, no test switch) inside a network namespace made here,
# whose only link leads to an otherwise empty /24 and whose default route
# points at an address nobody holds (nothing leaves it). The web
# application's name and the name server are addresses of that /24 nobody
# holds, so their packets are dropped as on a network with no way out.
# The namespace's own TCP counter (ActiveOpens) counts every connect made
# inside. Prints the count of each minute, the first minute's, and the
# average over minutes 2-10, beside the targets (1,500 and 800).
#
#   sudo bash bench/idle_network_connects.sh [build folder] [minutes]
#
# Needs root (ip netns) and Xvfb (xvfb-run).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-testing}"
minutes="${2:-10}"
program="$build/apps/velmora/velmora"
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || exec xvfb-run -a bash "$0" "$@"

. "$root/bench/bench_common.sh"
ns="velmora-idle-bench-$$"
host_if="vib$$h"
work="$(mktemp -d /tmp/velmora-idle-bench.XXXXXX)"
cleanup() {
    empty_netns_remove "$ns" "$host_if"
    rm -rf "$work"
}
trap cleanup EXIT
empty_netns "$ns" "$host_if" "vib$$n" 198.18.201

mkdir -p "$work"/{home,data,config,cache,runtime}
chmod 700 "$work/runtime"
opens() { ip netns exec "$ns" awk '/^Tcp:/ { if (n++) print $6 }' /proc/net/snmp; }

start=$(opens)
ip netns exec "$ns" env HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" DISPLAY="$DISPLAY" \
    "$program" >"$work/program.log" 2>&1 &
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
    [ "$m" -ge 2 ] && later=$((later + n))
done
echo "first minute: $first connects (target <= 1500)"
if [ "$minutes" -ge 2 ]; then
    awk -v s="$later" -v k="$((minutes - 1))" -v last="$minutes" \
        'BEGIN { printf "minutes 2-%d: %.0f connects a minute on average (target <= 800)\n", last, s / k }'
fi
