#!/usr/bin/env bash
# A full library scan of DIR (every pass) into a fresh catalog under a
# temporary support folder, printed side by side with a bare single-threaded
# TagLib read loop over the same files: files per second, peak RSS, and a
# no-change rescan as a percentage of the full scan. The two sides run in
# turn, ROUNDS times each (VELMORA_BENCH_ROUNDS, default 3), and the medians
# are compared: on a shared machine one run of either side can take half as
# long again as the next. The catalog of the median scan is kept for
# inspection; the last line names it. A tagged library to scan:
# bench/make_tagged_library.sh DIR 20000.
# Usage: bench/scan_library.sh DIR   (binaries from $VELMORA_BUILD_DIR, default build)
set -euo pipefail
dir="${1:?usage: scan_library.sh DIR}"
build="${VELMORA_BUILD_DIR:-build}"
bin="$build/bench/bench_scan_library"
rounds="${VELMORA_BENCH_ROUNDS:-3}"
[ -x "$bin" ] || { echo "missing $bin (scripts/build bench_scan_library)" >&2; exit 1; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "VELMORA_BENCH_ROUNDS must be a positive number" >&2; exit 1; }
log="$(mktemp /tmp/velmora-scan-library-log.XXXXXX)"

# Both sides read from the page cache.
find "$dir" -type f -print0 | xargs -0 cat > /dev/null

field() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<< "$1" | head -1; }
# The middle value of the arguments (the lower middle for an even count).
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

taglibs=() scans=() tl_times=() sc_times=()
for ((i = 0; i < rounds; i++)); do
  taglibs+=("$("$bin" taglib "$dir" 2>>"$log")")
  scans+=("$("$bin" scan "$dir" 2>>"$log")")
  tl_times+=("$(field "${taglibs[i]}" seconds)")
  sc_times+=("$(field "$(grep '^scan:' <<< "${scans[i]}")" seconds)")
done
tl_secs=$(median "${tl_times[@]}")
sc_secs=$(median "${sc_times[@]}")
# The runs whose times are the medians speak for their side.
for ((i = 0; i < rounds; i++)); do [ "${tl_times[i]}" = "$tl_secs" ] && { taglib="${taglibs[i]}"; break; }; done
for ((i = 0; i < rounds; i++)); do [ "${sc_times[i]}" = "$sc_secs" ] && { scan="${scans[i]}"; break; }; done
# The other scans' catalogs go.
for s in "${scans[@]}"; do
  [ "$s" = "$scan" ] && continue
  support=$(sed -n 's|^catalog: \(/tmp/velmora-bench-support-[^/]*\)/.*|\1|p' <<< "$s" | tail -1)
  [ -n "$support" ] && rm -rf -- "$support"
done
rss_all=()
for s in "${scans[@]}"; do rss_all+=("$(field "$(grep '^peak_rss_mb' <<< "$s")" peak_rss_mb)"); done
sc_rss=$(printf '%s\n' "${rss_all[@]}" | sort -g | tail -1)

tl_fps=$(field "$taglib" files_per_second); tl_rss=$(field "$taglib" peak_rss_mb)
scan_line=$(grep '^scan:' <<< "$scan"); rescan_line=$(grep '^rescan:' <<< "$scan")
sc_fps=$(field "$scan_line" files_per_second)
files=$(field "$scan_line" files)
printf 'files: %s (log: %s)\n' "$files" "$log"
printf 'rounds: %s; TagLib loop seconds: %s; full scan seconds: %s\n' "$rounds" "${tl_times[*]}" "${sc_times[*]}"
printf '%-34s %10s %12s %12s\n' "" "seconds" "files/s" "peak RSS MB"
printf '%-34s %10.2f %12.0f %12.1f\n' "TagLib read loop (1 thread)" "$tl_secs" "$tl_fps" "$tl_rss"
printf '%-34s %10.2f %12.0f %12.1f\n' "full scan (every pass)" "$sc_secs" "$sc_fps" "$sc_rss"
printf 'full scan / TagLib loop time (medians): %.2f (target <= 3.00)\n' "$(echo "$sc_secs / $tl_secs" | bc -l)"
printf 'no-change rescan: %.2f s = %s%% of the full scan (target <= 5%%), %s\n' \
  "$(field "$rescan_line" seconds)" "$(field "$rescan_line" percent_of_full)" "$(field "$rescan_line" walk_outcome)"
if [ -n "${VELMORA_SCAN_PARALLEL:-}" ]; then workers="$VELMORA_SCAN_PARALLEL (VELMORA_SCAN_PARALLEL)"; else workers=default; fi
printf 'scan workers: %s\n' "$workers"
grep '^phases: ' <<< "$scan" | sed 's/^phases: /full scan phases: /'
grep '^rescan_phases: ' <<< "$scan" | sed 's/^rescan_phases: /no-change rescan phases: /'
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
grep '^catalog: ' <<< "$scan" | tail -1
