#!/usr/bin/env bash
# Album thumbnails (200 px box, JPEG quality 85) for 1 000 covers of
# 1000 x 1000 pixels in one run: the engine's thumbnail path next to
# `vipsthumbnail` on the same files, in thumbnails per second and the ratio.
# Usage: bench/artwork_vs_vipsthumbnail.sh [build-dir]   (default: build)
set -euo pipefail
build="${1:-build}"
bench="$build/bench/bench_artwork"
[ -x "$bench" ] || { echo "missing $bench (cmake --build $build --target bench_artwork)" >&2; exit 1; }
command -v vipsthumbnail > /dev/null || { echo "vipsthumbnail missing (apt-get install libvips-tools)" >&2; exit 1; }

tree="$(mktemp -d /tmp/velmora-artwork-bench.XXXXXX)"
trap 'rm -rf "$tree"' EXIT
covers="$tree/covers"
mkdir -p "$covers" "$tree/vips-out"
# Ten distinct noisy covers (about photo-sized JPEGs), each copied 100 times.
for i in $(seq 0 9); do
  vips gaussnoise "$tree/n$i.v" 1000 1000 --mean 128 --sigma 40
  vips bandjoin "$tree/n$i.v $tree/n$i.v $tree/n$i.v" "$tree/rgb$i.v"
  vips cast "$tree/rgb$i.v" "$tree/src$i.jpg[Q=90]" uchar
done
for n in $(seq 0 999); do cp "$tree/src$((n % 10)).jpg" "$covers/cover$(printf %04d "$n").jpg"; done
count=$(ls "$covers" | wc -l)

s=$(date +%s.%N)
vipsthumbnail -s 200 -o "$tree/vips-out/%s.jpg[Q=85]" "$covers"/*.jpg
e=$(date +%s.%N)
vips_tps=$(echo "$count / ($e - $s)" | bc -l)

json=$(VELMORA_ARTWORK_BENCH_DIR="$covers" "$bench" --benchmark_format=json 2>/dev/null)
ours=$(python3 -c '
import json, sys
print(json.load(sys.stdin)["benchmarks"][0]["items_per_second"])' <<< "$json")

printf 'covers: %d JPEGs of 1000x1000\n' "$count"
printf '%-22s %10.1f thumbnails/s\n' "vipsthumbnail" "$vips_tps"
printf '%-22s %10.1f thumbnails/s   ours/vipsthumbnail = %.2f\n' "velmora thumbnails" "$ours" \
  "$(echo "$ours / $vips_tps" | bc -l)"
