#!/usr/bin/env bash
# How long the next scan takes after a scan was killed (SIGKILL once half of
# its tag reads were done) and after a scan ran out of disk space (a small
# tmpfs, then grown), printed next to a fresh scan of the same files, with
# the track counts so that a lost file shows. The full-disk case mounts a
# tmpfs and needs root; without it that line says so.
# Usage: bench/scan_recovery.sh DIR   (binaries from $VELMORA_BUILD_DIR, default build)
set -euo pipefail
dir="${1:?usage: scan_recovery.sh DIR}"
build="${VELMORA_BUILD_DIR:-build}"
bin="$build/bench/bench_scan_library"
[ -x "$bin" ] || { echo "missing $bin (scripts/build bench_scan_library)" >&2; exit 1; }
work="$(mktemp -d /tmp/velmora-scan-recovery.XXXXXX)"
log="$work/log"
cleanup() { mountpoint -q "$work/disk" 2>/dev/null && umount "$work/disk"; true; }
trap cleanup EXIT
field() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<< "$1" | head -1; }

# Every scan reads from the page cache.
find "$dir" -type f -print0 | xargs -0 cat > /dev/null

fresh=$("$bin" into "$work/fresh" "$dir" 2>>"$log")
tracks=$(field "$fresh" tracks)

# Killed once half of the tag reads are done.
"$bin" into "$work/crash" "$dir" >>"$log" 2>&1 &
pid=$!
db="$work/crash/local-core/velmora-local.sqlite"
done_reads=0
while kill -0 "$pid" 2>/dev/null; do
  done_reads=$(sqlite3 "file:$db?mode=ro" \
    "SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'complete'" 2>/dev/null || echo 0)
  [ "${done_reads:-0}" -ge $((tracks / 2)) ] && break
  sleep 0.05
done
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
crash=$("$bin" into "$work/crash" "$dir" 2>>"$log")

disk_line="after a full disk: skipped (mounting a tmpfs needs root)"
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$work/disk"
  half_kb=$(( $(du -sk "$work/fresh" | cut -f1) / 2 ))
  mount -t tmpfs -o size="${half_kb}k" tmpfs "$work/disk"
  full=$("$bin" into "$work/disk/support" "$dir" 2>>"$log" || true)
  mount -o remount,size=4g "$work/disk"
  disk=$("$bin" into "$work/disk/support" "$dir" 2>>"$log")
  disk_line=$(printf '%-40s %10.2f %8s  (the scan on the full disk: %s)' "rescan after a full disk (${half_kb} KB)" \
    "$(field "$disk" seconds)" "$(field "$disk" tracks)" "$(sed 's/^into: //' <<< "$full")")
fi

printf 'files: %s tracks (log: %s)\n' "$tracks" "$log"
printf '%-40s %10s %8s\n' "" "seconds" "tracks"
printf '%-40s %10.2f %8s\n' "fresh scan" "$(field "$fresh" seconds)" "$tracks"
printf '%-40s %10.2f %8s  (killed after %s tag reads)\n' "rescan after SIGKILL" \
  "$(field "$crash" seconds)" "$(field "$crash" tracks)" "$done_reads"
printf '%s\n' "$disk_line"
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
