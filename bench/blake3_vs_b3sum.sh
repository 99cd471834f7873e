#!/usr/bin/env bash
# Hashes one 1 GiB file with our BLAKE3 (bench_blake3 --hash-file) and with
# `b3sum --num-threads 1`, checks that the digests agree and prints both
# throughputs (best of ROUNDS interleaved runs, default 3) and the ratio
# ours/b3sum (target: at least 0.3).
# Usage: bench/blake3_vs_b3sum.sh [path/to/bench_blake3] [size_mib]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-}
if [[ -z $bin ]]; then
  bin=$(ls -t "$here"/../build*/bench/bench_blake3 2>/dev/null | head -n1 || true)
fi
if [[ -z $bin || ! -x $bin ]]; then
  echo "bench_blake3 not found; build it and pass its path" >&2
  exit 2
fi
command -v b3sum >/dev/null || { echo "b3sum is not installed" >&2; exit 2; }
size_mib=${2:-1024}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/input.bin
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # both runs read from the page cache

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
better() { awk -v x="$1" -v y="$2" 'BEGIN { print (y == "" || x < y) ? x : y }'; }

# Interleaved runs, best of each: the machine may be busy with other work.
rounds=${ROUNDS:-3}
best_ours="" best_theirs=""
for _ in $(seq "$rounds"); do
  t0=$(now)
  ours=$("$bin" --hash-file "$file" | cut -d' ' -f1)
  t1=$(now)
  theirs=$(b3sum --num-threads 1 --no-names "$file")
  t2=$(now)
  if [[ $ours != "$theirs" ]]; then
    echo "digest mismatch: ours $ours, b3sum $theirs" >&2
    exit 1
  fi
  best_ours=$(better "$(elapsed "$t0" "$t1")" "$best_ours")
  best_theirs=$(better "$(elapsed "$t1" "$t2")" "$best_theirs")
done

awk -v mib="$size_mib" -v a="$best_ours" -v b="$best_theirs" 'BEGIN {
  ours = mib / a; theirs = mib / b; ratio = ours / theirs;
  printf "ours:  %8.1f MiB/s\nb3sum: %8.1f MiB/s (--num-threads 1)\nratio ours/b3sum: %.2f (target >= 0.30) %s\n",
         ours, theirs, ratio, (ratio >= 0.3 ? "PASS" : "FAIL");
  exit (ratio >= 0.3 ? 0 : 1);
}'
