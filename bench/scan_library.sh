#!/usr/bin/env bash
# A full library scan of DIR (every pass) into a fresh catalog under a
# temporary support folder, printed side by side with a bare single-threaded
# TagLib read loop over the same files: files per second, peak RSS, and a
# no-change rescan as a percentage of the full scan. The catalog is kept for
# inspection; the last line names it. A tagged library to scan:
# bench/make_tagged_library.sh DIR 20000.
# Usage: bench/scan_library.sh DIR   (binaries from $VELMORA_BUILD_DIR, default build)
set -euo pipefail
dir="${1:?usage: scan_library.sh DIR}"
build="${VELMORA_BUILD_DIR:-build}"
bin="$build/bench/bench_scan_library"
[ -x "$bin" ] || { echo "missing $bin (scripts/build bench_scan_library)" >&2; exit 1; }
log="$(mktemp /tmp/velmora-scan-library-log.XXXXXX)"

# Both sides read from the page cache.
find "$dir" -type f -print0 | xargs -0 cat > /dev/null

taglib=$("$bin" taglib "$dir" 2>>"$log")
scan=$("$bin" scan "$dir" 2>>"$log")
field() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<< "$1" | head -1; }
tl_secs=$(field "$taglib" seconds); tl_fps=$(field "$taglib" files_per_second); tl_rss=$(field "$taglib" peak_rss_mb)
scan_line=$(grep '^scan:' <<< "$scan"); rescan_line=$(grep '^rescan:' <<< "$scan")
sc_secs=$(field "$scan_line" seconds); sc_fps=$(field "$scan_line" files_per_second)
sc_rss=$(field "$(grep '^peak_rss_mb' <<< "$scan")" peak_rss_mb)
files=$(field "$scan_line" files)
printf 'files: %s (log: %s)\n' "$files" "$log"
printf '%-34s %10s %12s %12s\n' "" "seconds" "files/s" "peak RSS MB"
printf '%-34s %10.2f %12.0f %12.1f\n' "TagLib read loop (1 thread)" "$tl_secs" "$tl_fps" "$tl_rss"
printf '%-34s %10.2f %12.0f %12.1f\n' "full scan (every pass)" "$sc_secs" "$sc_fps" "$sc_rss"
printf 'full scan / TagLib loop time: %.2f (target <= 3.00)\n' "$(echo "$sc_secs / $tl_secs" | bc -l)"
printf 'no-change rescan: %.2f s = %s%% of the full scan (target <= 5%%), %s\n' \
  "$(field "$rescan_line" seconds)" "$(field "$rescan_line" percent_of_full)" "$(field "$rescan_line" walk_outcome)"
if [ -n "${VELMORA_SCAN_PARALLEL:-}" ]; then workers="$VELMORA_SCAN_PARALLEL (VELMORA_SCAN_PARALLEL)"; else workers=default; fi
printf 'scan workers: %s\n' "$workers"
grep '^phases: ' <<< "$scan" | sed 's/^phases: /full scan phases: /'
grep '^rescan_phases: ' <<< "$scan" | sed 's/^rescan_phases: /no-change rescan phases: /'
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
grep '^catalog: ' <<< "$scan" | tail -1
