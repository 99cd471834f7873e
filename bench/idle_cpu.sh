#!/usr/bin/env bash
# Idle CPU of the desktop program against a bare WebKitGTK window showing the
# same page (bench_bare_webview). Four run side by side, each with a fresh
# home inside an empty network namespace of its own (empty_netns in
# bench_common.sh), on one virtual display: the bare window; the bare window
# with the one periodic work of the page shim the program adds to every page
# of the web application (a pass every 250 ms); the program as it ships
# (discovery, device poll and timers); and the program without discovery
# (VELMORA_TEST_NO_DISCOVERY=1), to show what discovery's sweeps cost. The
# page is a local file loaded under the web application's address
# (VELMORA_TEST_PAGE_FILE of the testing build), and VELMORA_TEST_NO_BOOT_ROAD=1
# stands in for that page loading from the web application. After a warm-up
# (VELMORA_IDLE_WARMUP_S, default 60 s) each run's CPU seconds over the
# measured window (default 300 s) are read from a control group of its own
# (cgroup2), which holds a window or program with its web processes; the
# background service the program started is printed on a line of its own
# and not counted. Prints
# each as a share of one core, and the program's over the bare window's
# against the target (<= 2).
#
#   sudo bash bench/idle_cpu.sh [build folder] [seconds]
#
# Needs root (ip netns, cgroup2) and Xvfb (xvfb-run).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-testing}"
seconds="${2:-300}"
warmup="${VELMORA_IDLE_WARMUP_S:-60}"
program="$build/apps/velmora/velmora"
bare="$build/bench/bench_bare_webview"
for b in "$program" "$bare"; do [ -x "$b" ] || { echo "missing $b (scripts/build)" >&2; exit 1; }; done
for n in "$seconds" "$warmup"; do
    [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -gt 0 ] || { echo "seconds must be positive numbers" >&2; exit 1; }
done
[ -n "${DISPLAY:-}" ] || exec xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" "$@"

. "$root/bench/bench_common.sh"
ns="velmora-idle-cpu-$$"
host_if="vic$$h"
# Each run gets a control group of its own: its CPU time is exact and keeps
# that of processes which ended inside the window.
cgroot=$(findmnt -n -t cgroup2 -o TARGET | head -1)
[ -n "$cgroot" ] && [ -f "$cgroot/cgroup.procs" ] || { echo "no cgroup2 file system mounted" >&2; exit 1; }
cg="$cgroot/velmora-idle-cpu-$$"
work="$(mktemp -d /tmp/velmora-idle-cpu.XXXXXX)"
cleanup() {
    local n
    for n in 0 1 2 3; do
        empty_netns_remove "$ns-$n" "$host_if$n"
        # The group goes once the processes killed above have left it.
        for _ in $(seq 50); do rmdir "$cg-$n" 2>/dev/null && break; [ -d "$cg-$n" ] || break; sleep 0.1; done
    done
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/page.html" <<'HTML'
<!doctype html>
<html><head><meta charset="utf-8"><title>Velmora</title>
<style>body { font-family: sans-serif; margin: 2em; } li { margin: .3em 0; }</style></head>
<body><h1>Library</h1><p>Albums, artists and playlists of this machine.</p>
<ul><li>Recently added</li><li>Albums</li><li>Artists</li><li>Playlists</li></ul></body></html>
HTML
# The same page with only the periodic work of the page shim the program
# adds to every page of the web application: a pass every 250 ms.
sed 's#</body>#<script>setInterval(function () { window.__shim_pass__ = true; }, 250);</script></body>#' \
    "$work/page.html" >"$work/page_timer.html"
page_url="https://app.velmora.example/"


# "<service µs> <web process µs> <total µs>" of run $1: CPU time of every
# process in its group, and of the background service's and the web
# processes' threads among them.
run_usec() {
    local total svc=0 web=0 pid comm t us
    total=$(awk '$1 == "usage_usec" { print $2 }' "$cg-$1/cpu.stat")
    for pid in $(cat "$cg-$1/cgroup.procs"); do
        comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
        [[ "$comm" == velmora-servic* || "$comm" == WebKitWebProces* ]] || continue
        us=0
        for t in /proc/"$pid"/task/*/schedstat; do
            us=$((us + $(cut -d' ' -f1 "$t" 2>/dev/null || echo 0) / 1000))
        done
        if [[ "$comm" == velmora-servic* ]]; then svc=$((svc + us)); else web=$((web + us)); fi
    done
    echo "$svc $web $total"
}
share() { awk -v u="$1" -v s="$seconds" 'BEGIN { printf "%.2f CPU s in %d s, %.3f%% of a core", u / 1e6, s, 100 * u / 1e6 / s }'; }

# start <label> <command...>: the command in a namespace, group and home of its own.
labels=()
start() {
    local label=$1 home="$work/$1" n=${#labels[@]}
    shift
    labels+=("$label")
    empty_netns "$ns-$n" "$host_if$n" "vic$$n$n" "198.18.$((202 + n))"
    mkdir "$cg-$n"
    mkdir -p "$home"/{home,data,config,cache,runtime}
    chmod 700 "$home/runtime"
    # shellcheck disable=SC2016
    bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' _ "$cg-$n" \
        ip netns exec "$ns-$n" env HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
        XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" DISPLAY="$DISPLAY" \
        "$@" >"$home/log" 2>&1 &
    disown $!  # ended by the clean-up with everything else in its namespace
}

echo "$(nproc) cores, load $(load); warm-up ${warmup} s, then ${seconds} s, the four side by side"
start bare "$bare" "$work/page.html" "$page_url" 1280 800
start bare_timer "$bare" "$work/page_timer.html" "$page_url" 1280 800
program_env=(VELMORA_TEST_PAGE_FILE="$work/page.html" VELMORA_TEST_PAGE_URL="$page_url" VELMORA_TEST_NO_BOOT_ROAD=1)
start program env "${program_env[@]}" "$program"
start program_no_discovery env "${program_env[@]}" VELMORA_TEST_NO_DISCOVERY=1 "$program"
sleep "$warmup"
declare -A t0
for n in "${!labels[@]}"; do t0[$n]=$(run_usec "$n"); done
sleep "$seconds"
declare -A svc web rest
for n in "${!labels[@]}"; do
    read -r -a a <<<"${t0[$n]}"
    read -r -a b <<<"$(run_usec "$n")"
    svc[${labels[$n]}]=$((b[0] - a[0]))
    web[${labels[$n]}]=$((b[1] - a[1]))
    rest[${labels[$n]}]=$((b[2] - a[2] - (b[0] - a[0])))
    echo "${labels[$n]} processes at the end: $(ip netns pids "$ns-$n" | xargs -r ps -o comm= -p | sort | uniq -c |
        awk '{ printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1 }')"
done
for l in "${labels[@]}"; do
    case $l in
        bare) what="bare web view" ;;
        bare_timer) what="bare web view with the page shim's 250 ms timer alone" ;;
        program) what="desktop program" ;;
        *) what="desktop program without discovery (VELMORA_TEST_NO_DISCOVERY=1)" ;;
    esac
    echo "$what, its web processes included: $(share "${rest[$l]}"); its web process: $(share "${web[$l]}")"
done
echo "background service the program started (not counted above): $(share "${svc[program]}")"
echo "bare web view with the 250 ms timer / bare web view: $(ratio "${rest[bare_timer]}" "${rest[bare]}")"
echo "desktop program without discovery / bare web view: $(ratio "${rest[program_no_discovery]}" "${rest[bare]}")"
echo "desktop program / bare web view idle CPU: $(ratio "${rest[program]}" "${rest[bare]}") (target <= 2.00)"
