#!/usr/bin/env bash
# Idle CPU of the desktop program against a bare WebKitGTK window showing the
# same page (bench_bare_webview). Three run side by side, each with a fresh
# home inside an empty network namespace of its own (empty_netns in
# bench_common.sh), on one virtual display:
# - the bare window;
# - the bare window whose page also runs the one periodic work of the page
#   shim the program adds to every page of the web application (a pass every
#   250 ms);
# - the program as it ships: its start page, the cloud-shell launch, the boot
#   watchdog, discovery, device poll and timers. The web application it
#   launches is bench_web_app_stub, a local HTTPS server in the program's
#   namespace reached under the application's name through a CONNECT proxy
#   (VELMORA_TEST_PROXY, VELMORA_TEST_TLS_CERT and VELMORA_TEST_TLS_HOST of
#   the testing build stand in for the cloud).
# The page sets a bundle id, as the web application does, so the program's
# boot health sees it report. After a warm-up (VELMORA_IDLE_WARMUP_S, default
# 60 s) each run's CPU seconds over the measured window (default 300 s) are
# read from a control group of its own (cgroup2), which holds a window or
# the program with its web processes; the background service the program
# started is printed on a line of its own and not counted, and the stub
# runs outside the groups. Prints each as a share of one core, and the
# program's over the bare window's against the target (<= 2).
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
app_stub="$build/bench/bench_web_app_stub"
for b in "$program" "$bare" "$app_stub"; do [ -x "$b" ] || { echo "missing $b (scripts/build)" >&2; exit 1; }; done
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
labels=(bare bare_timer program)
cleanup() {
    local n
    for n in "${!labels[@]}"; do
        empty_netns_remove "$ns-$n" "$host_if$n"
        # The group goes once the processes killed above have left it.
        for _ in $(seq 50); do rmdir "$cg-$n" 2>/dev/null && break; [ -d "$cg-$n" ] || break; sleep 0.1; done
    done
    rm -rf "$work"
}
trap cleanup EXIT
for n in "${!labels[@]}"; do empty_netns "$ns-$n" "$host_if$n" "vic$$n$n" "198.18.$((202 + n))"; done

cat >"$work/page.html" <<'HTML'
<!doctype html>
<html><head><meta charset="utf-8"><title>Velmora</title>
<script>window.__VELMORA_WEB_BUNDLE_SHA__ = "idle-bench";</script>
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

# start <n> <command...>: the command in namespace n, a group and a home of its own.
start() {
    local n=$1 home="$work/${labels[$1]}"
    shift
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

echo "$(nproc) cores, load $(load); warm-up ${warmup} s, then ${seconds} s, the three side by side"
ip netns exec "$ns-2" "$app_stub" "$work/page.html" >"$work/app_stub.out" 2>&1 &
disown $!
wait_for_line "$work/app_stub.out" proxy 100 || { cat "$work/app_stub.out" >&2; exit 1; }
start 0 "$bare" "$work/page.html" "$page_url" 1280 800
start 1 "$bare" "$work/page_timer.html" "$page_url" 1280 800
start 2 env VELMORA_TEST_TLS_CERT="$(field "$work/app_stub.out" ca)" VELMORA_TEST_TLS_HOST=app.velmora.example \
    VELMORA_TEST_PROXY="$(field "$work/app_stub.out" proxy)" "$program"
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
    echo "${labels[$n]} processes at the end: $(xargs -r ps -o comm= -p <"$cg-$n/cgroup.procs" | sort | uniq -c |
        awk '{ printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1 }')"
done
program_log="$work/program/data/Velmora/logs/VelmoraConnector_rCURRENT.log"
echo "program's boot: $(grep -cF '[WebViewBoot] boot healthy' "$program_log" 2>/dev/null || true) boot-healthy line(s), $(grep -cF 'stage=js_boot_timeout' "$program_log" 2>/dev/null || true) script boot time-out(s) in its log"
for l in "${labels[@]}"; do
    case $l in
        bare) what="bare web view" ;;
        bare_timer) what="bare web view with the page shim's 250 ms timer alone" ;;
        *) what="desktop program" ;;
    esac
    echo "$what, its web processes included: $(share "${rest[$l]}"); its web process: $(share "${web[$l]}")"
done
echo "background service the program started (not counted above): $(share "${svc[program]}")"
echo "bare web view with the 250 ms timer / bare web view: $(ratio "${rest[bare_timer]}" "${rest[bare]}")"
echo "desktop program / bare web view idle CPU: $(ratio "${rest[program]}" "${rest[bare]}") (target <= 2.00)"
