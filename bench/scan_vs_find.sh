#!/usr/bin/env bash
# Walk-and-apply of a library folder (20 000 files in 2 000 folders) in one
# run: a cold walk+apply against the walk alone (files per second, ratio), and
# a no-change rescan against `find` over the same tree (seconds, ratio). The
# floor line is the catalog statements of a cold walk+apply run alone.
# Usage: bench/scan_vs_find.sh [build-dir]   (default: build)
set -euo pipefail
build="${1:-build}"
bench="$build/bench/bench_scan"
[ -x "$bench" ] || { echo "missing $bench (cmake --build $build --target bench_scan)" >&2; exit 1; }

tree="$(mktemp -d /tmp/velmora-scan-vs-find.XXXXXX)"
trap 'rm -rf "$tree"' EXIT
music="$tree/music"
for d in $(seq 0 1999); do
  dir="$music/Artist$((d / 20))/Album$d"
  mkdir -p "$dir"
  for f in $(seq 0 9); do printf 'fLaC' > "$dir/track$f.flac"; done
done
files=$(find "$music" -type f | wc -l)

# find: median of three runs over the warm tree.
find_times=()
for _ in 1 2 3; do
  s=$(date +%s.%N); find "$music" -type f -name '*.flac' > /dev/null; e=$(date +%s.%N)
  find_times+=("$(echo "$e - $s" | bc -l)")
done
find_secs=$(printf '%s\n' "${find_times[@]}" | sort -g | sed -n 2p)
find_fps=$(echo "$files / $find_secs" | bc -l)

json=$(VELMORA_SCAN_BENCH_TREE="$music" "$bench" --benchmark_format=json 2>/dev/null)
read -r walk cold floor warm < <(python3 -c '
import json, sys
d = {b["name"].split("/")[0]: b["items_per_second"] for b in json.load(sys.stdin)["benchmarks"]}
print(d["BM_FsWalkOnly"], d["BM_WalkApplyCold"], d["BM_WalkApplyFloor"], d["BM_WalkApplyWarm"])' <<< "$json")

rescan_secs=$(echo "$files / $warm" | bc -l)
printf 'tree: %d files in 2000 folders\n' "$files"
printf '%-26s %12.0f files/s\n' "find" "$find_fps"
printf '%-26s %12.0f files/s\n' "walk only" "$walk"
printf '%-26s %12.0f files/s   cold/walk-only = %.2f (target >= 0.30)\n' "walk+apply (cold)" "$cold" \
  "$(echo "$cold / $walk" | bc -l)"
printf '%-26s %12.0f files/s   floor/walk-only = %.2f (SQLite statements alone)\n' "walk+apply floor" "$floor" \
  "$(echo "$floor / $walk" | bc -l)"
printf '%-26s %12.3f s         rescan/find    = %.2f (target <= 5.00)\n' "no-change rescan" "$rescan_secs" \
  "$(echo "$rescan_secs / $find_secs" | bc -l)"
printf '%-26s %12.3f s\n' "find" "$find_secs"
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
