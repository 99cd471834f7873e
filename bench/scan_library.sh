#!/usr/bin/env bash
# A full library scan of DIR (every pass) into a fresh catalog under a
# temporary support folder, printed side by side with a bare single-threaded
# TagLib read loop over the same files and with MPD's database build of the
# same folder: seconds, CPU seconds, files per second, peak RSS; then, on the
# scan's catalog, two no-change rescans (the first must cost no more than the
# second), a forced rescan and a rescan after a new
# folder at DIR's root (one album's files copied there for the run, then
# removed), each as a ratio to the fresh full scan of the same round (and the
# new folder's rescan, whole and its walk, as a ratio to the forced rescan's), and a
# rescan after 100 files spread over DIR (every Nth audio file) had their
# title retagged by python3-mutagen, as the share of the full scan; it must
# find those 100 files new or changed, and their titles and file times are
# put back after it (and on any exit of this script). The
# sides run in turn, ROUNDS times each (VELMORA_BENCH_ROUNDS, default 3), and
# the medians are compared: on a shared machine one run of either side can
# take half as long again as the next. MPD (Debian's mpd and mpc) gets a
# throwaway configuration with db_file and music_directory; it is timed from
# its start until `mpc update --wait` returns with the database complete
# (VELMORA_BENCH_MPD=0 leaves it out). The album thumbnails are made after
# the tracks are listed: the time until they are all made is printed beside
# the scan's (whose CPU seconds include them). The catalog of the median scan is kept
# for inspection; the last line names it. A tagged library to scan:
# bench/make_tagged_library.sh DIR 20000. With a second, larger library
# (LARGER, e.g. 100 000 files) both are measured, their rounds interleaved,
# and the full scan's cost per file in LARGER is printed as a ratio to its
# cost in DIR (seconds and CPU seconds per file, medians).
# Every side (the TagLib loop, the scan, MPD) runs pinned to the same cores
# (taskset -c VELMORA_BENCH_CPUS, default the machine's last
# VELMORA_BENCH_CORES cores, 4 by default), so that ratios compare cost at
# equal means; the load is printed before each round and every wall time
# has its CPU seconds beside it, every ratio in both. The thumbnails' own
# CPU seconds (MPD makes none) are printed on a line of their own, with the
# CPU ratio to MPD without them. The post-walk tail (from the walk's end to
# the end of the passes the scan leaves running) is printed as a share of the
# full scan, and the median round's commits of the catalog's writer, by the
# committing thread, with the log frames they wrote per track. Then, once per
# library, the cost per file of
# each audio format for the scan and for MPD, each run on a tree of hard
# links to that format's files only (VELMORA_BENCH_FORMATS=0 leaves it out).
# Usage: bench/scan_library.sh DIR [LARGER]   (binaries from $VELMORA_BUILD_DIR, default build)
set -euo pipefail
dirs=("${1:?usage: scan_library.sh DIR [LARGER]}")
[ $# -ge 2 ] && dirs+=("$2")
build="${VELMORA_BUILD_DIR:-build}"
bin="$build/bench/bench_scan_library"
rounds="${VELMORA_BENCH_ROUNDS:-3}"
with_mpd="${VELMORA_BENCH_MPD:-1}"
with_formats="${VELMORA_BENCH_FORMATS:-1}"
cores="${VELMORA_BENCH_CORES:-4}"
[[ "$cores" =~ ^[1-9][0-9]*$ ]] || { echo "VELMORA_BENCH_CORES must be a positive number" >&2; exit 1; }
all_cores=$(nproc --all)
[ "$cores" -le "$all_cores" ] || cores=$all_cores
cpus="${VELMORA_BENCH_CPUS:-$((all_cores - cores))-$((all_cores - 1))}"
pin=(taskset -c "$cpus")
pinned_cores=$("${pin[@]}" nproc) || { echo "cannot pin to cores $cpus" >&2; exit 1; }
[ -x "$bin" ] || { echo "missing $bin (scripts/build bench_scan_library)" >&2; exit 1; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "VELMORA_BENCH_ROUNDS must be a positive number" >&2; exit 1; }
if [ "$with_mpd" != 0 ]; then
  for tool in mpd mpc /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "missing $tool (scripts/deps; or VELMORA_BENCH_MPD=0)" >&2; exit 1; }
  done
fi
log="$(mktemp /tmp/velmora-scan-library-log.XXXXXX)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for k in "${!dirs[@]}"; do
  dirs[k]="$(cd "${dirs[k]}" && pwd -P)"
  # Every side reads from the page cache.
  find "${dirs[k]}" -type f -print0 | xargs -0 cat > /dev/null
done

# Retags 100 audio files of a library and puts them back: retag.py STATE DIR
# retag|restore. STATE (with copies of the files beside it) holds what they
# were from before the first change to the last restore.
retag_dir="$(mktemp -d /tmp/velmora-bench-retag.XXXXXX)"
cat > "$retag_dir/retag.py" <<'PY'
import json, os, shutil, sys
import mutagen

state, root, word = sys.argv[1:]


# Back as they were to the byte: mutagen may lay out a tag it rewrites
# otherwise than the generator did.
def restore():
    if not os.path.exists(state):
        return
    entries = json.load(open(state))
    for i, e in enumerate(entries):
        with open(e["path"], "r+b") as f:
            f.write(open("%s.%d" % (state, i), "rb").read())
            f.truncate()
        os.utime(e["path"], ns=(e["atime_ns"], e["mtime_ns"]))
    os.remove(state)
    for i in range(len(entries)):
        os.remove("%s.%d" % (state, i))


restore()
if word == "retag":
    files = []
    for top, dirs, names in os.walk(root):
        dirs.sort()
        files += [os.path.join(top, n) for n in sorted(names)
                  if n.rsplit(".", 1)[-1].lower() in ("flac", "mp3", "m4a", "ogg", "opus")]
    chosen = files[::max(1, len(files) // 100)][:100]
    tags = [(p, mutagen.File(p, easy=True)) for p in chosen]
    entries = []
    for i, (p, f) in enumerate(tags):
        st = os.stat(p)
        entries.append({"path": p, "title": list(f.get("title", [])), "atime_ns": st.st_atime_ns,
                        "mtime_ns": st.st_mtime_ns})
        shutil.copyfile(p, "%s.%d" % (state, i))
    with open(state + ".new", "w") as out:
        json.dump(entries, out)
    os.replace(state + ".new", state)
    for (p, f), e in zip(tags, entries):
        f["title"] = [t + " (retagged)" for t in e["title"]] or ["retagged"]
        f.save()
    print(len(tags))
else:
    print("restored")
PY
retag_cmd() { printf '/usr/bin/python3 %q %q %q' "$retag_dir/retag.py" "$retag_dir/state-$1" "${dirs[$1]}"; }
restore_retagged() {
  local k ok=1
  for k in "${!dirs[@]}"; do
    [ -e "$retag_dir/state-$k" ] || continue
    eval "$(retag_cmd "$k") restore" > /dev/null || ok=0
  done
  if [ "$ok" = 1 ]; then rm -rf -- "$retag_dir"; else echo "retagged files not restored: see $retag_dir" >&2; fi
}
trap restore_retagged EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

field() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<< "$1" | head -1; }
# The middle value of the arguments (the lower middle for an even count).
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
ratio() { echo "$1 / $2" | bc -l; }

# One database build of $dir by MPD in a throwaway folder: "seconds cpu_seconds
# peak_rss_mb songs".
mpd_build() {
  local tmp sock t0 t1 pid songs
  tmp="$(mktemp -d /tmp/velmora-bench-mpd.XXXXXX)"
  sock="$tmp/socket"
  cat > "$tmp/mpd.conf" <<EOF
music_directory "$dir"
db_file "$tmp/db"
log_file "$tmp/log"
pid_file "$tmp/pid"
bind_to_address "$sock"
audio_output {
  type "null"
  name "null"
}
EOF
  t0=$(date +%s.%N)
  # Without a database file MPD starts a full update at once; the update
  # asked for here waits behind it.
  /usr/bin/time -f '%U %S %M' -o "$tmp/time" "${pin[@]}" mpd --no-daemon "$tmp/mpd.conf" 2>>"$log" &
  pid=$!
  for _ in $(seq 600); do
    mpc -q --host="$sock" status > /dev/null 2>&1 && break
    sleep 0.05
  done
  mpc -q --host="$sock" update --wait >>"$log" 2>&1
  t1=$(date +%s.%N)
  songs=$(mpc --host="$sock" stats 2>>"$log" | sed -n 's/^Songs: *//p')
  # MPD itself is told to end (not the timing process), so its times are written.
  kill "$(cat "$tmp/pid" 2>/dev/null || echo "$pid")" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The last line: a signalled end puts a line of its own before it.
  read -r user sys rss_kb < <(tail -n 1 "$tmp/time")
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "${user:-0} + ${sys:-0}" | bc -l) $(echo "${rss_kb:-0} / 1024" | bc -l) ${songs:-0}"
  rm -rf -- "$tmp"
}

# Round i of library k is entry k * rounds + i.
all_taglibs=() all_scans=() all_mpd=() round_loads=()
for ((i = 0; i < rounds; i++)); do
  round_loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  for k in "${!dirs[@]}"; do
    dir="${dirs[k]}"
    j=$((k * rounds + i))
    all_taglibs[j]="$("${pin[@]}" "$bin" taglib "$dir" 2>>"$log")"
    all_scans[j]="$(VELMORA_BENCH_RETAG="$(retag_cmd "$k")" "${pin[@]}" "$bin" scan "$dir" 2>>"$log")"
    if [ "$with_mpd" != 0 ]; then all_mpd[j]="$(mpd_build)"; fi
  done
done

# The report of library k; sets sc_secs, sc_cpu and files.
report() {
  local k=$1 i
  dir="${dirs[k]}"
  taglibs=() scans=() tl_times=() sc_times=() mpd_runs=() mpd_times=()
  for ((i = 0; i < rounds; i++)); do
    taglibs+=("${all_taglibs[k * rounds + i]}")
    scans+=("${all_scans[k * rounds + i]}")
    tl_times+=("$(field "${taglibs[i]}" seconds)")
    sc_times+=("$(field "$(grep '^scan:' <<< "${scans[i]}")" seconds)")
    if [ "$with_mpd" != 0 ]; then
      mpd_runs+=("${all_mpd[k * rounds + i]}")
      mpd_times+=("$(cut -d' ' -f1 <<< "${mpd_runs[i]}")")
    fi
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
  rss_all=() sc_cpus=() tl_cpus=() forced=() added=() nochange=() nochange_cpu=() forced_cpu=() added_cpu=()
  second=() second_cpu=() retag=() retag_cpu=() added_forced=() added_forced_cpu=()
  for ((i = 0; i < rounds; i++)); do
    s="${scans[i]}"
    rss_all+=("$(field "$(grep '^peak_rss_mb' <<< "$s")" peak_rss_mb)")
    sc_cpus+=("$(field "$(grep '^scan:' <<< "$s")" cpu_seconds)")
    tl_cpus+=("$(field "${taglibs[i]}" cpu_seconds)")
    nochange+=("$(field "$(grep '^rescan:' <<< "$s")" percent_of_full)")
    forced+=("$(field "$(grep '^forced_rescan:' <<< "$s")" ratio_to_full)")
    added+=("$(field "$(grep '^new_folder_rescan:' <<< "$s")" ratio_to_full)")
    nochange_cpu+=("$(field "$(grep '^rescan:' <<< "$s")" cpu_percent_of_full)")
    forced_cpu+=("$(field "$(grep '^forced_rescan:' <<< "$s")" cpu_ratio_to_full)")
    added_cpu+=("$(field "$(grep '^new_folder_rescan:' <<< "$s")" cpu_ratio_to_full)")
    second+=("$(field "$(grep '^second_rescan:' <<< "$s")" percent_of_full)")
    second_cpu+=("$(field "$(grep '^second_rescan:' <<< "$s")" cpu_percent_of_full)")
    retag+=("$(field "$(grep '^retag_rescan:' <<< "$s")" percent_of_full)")
    retag_cpu+=("$(field "$(grep '^retag_rescan:' <<< "$s")" cpu_percent_of_full)")
    added_forced+=("$(printf '%.3f' "$(ratio "$(field "$(grep '^new_folder_rescan:' <<< "$s")" seconds)" "$(field "$(grep '^forced_rescan:' <<< "$s")" seconds)")")")
    added_forced_cpu+=("$(printf '%.3f' "$(ratio "$(field "$(grep '^new_folder_rescan:' <<< "$s")" cpu_seconds)" "$(field "$(grep '^forced_rescan:' <<< "$s")" cpu_seconds)")")")
  done
  sc_rss=$(printf '%s\n' "${rss_all[@]}" | sort -g | tail -1)

  tl_fps=$(field "$taglib" files_per_second); tl_rss=$(field "$taglib" peak_rss_mb)
  scan_line=$(grep '^scan:' <<< "$scan"); rescan_line=$(grep '^rescan:' <<< "$scan")
  sc_fps=$(field "$scan_line" files_per_second)
  files=$(field "$scan_line" files)
  sc_cpu=$(median "${sc_cpus[@]}")
  printf 'library: %s\n' "$dir"
  printf 'files: %s (log: %s)\n' "$files" "$log"
  printf 'load average before: %s; 1-minute load at the start of each round: %s\n' "$load_before" "${round_loads[*]}"
  printf 'cores: every side pinned to %s core(s) (taskset -c %s) of %s\n' "$pinned_cores" "$cpus" "$all_cores"
  printf 'rounds: %s; TagLib loop seconds: %s (CPU %s); full scan seconds: %s (CPU %s)\n' "$rounds" "${tl_times[*]}" \
    "${tl_cpus[*]}" "${sc_times[*]}" "${sc_cpus[*]}"
  printf '%-34s %10s %10s %12s %12s\n' "" "seconds" "CPU s" "files/s" "peak RSS MB"
  printf '%-34s %10.2f %10.2f %12.0f %12.1f\n' "TagLib read loop (1 thread)" "$tl_secs" "$(median "${tl_cpus[@]}")" "$tl_fps" "$tl_rss"
  printf '%-34s %10.2f %10.2f %12.0f %12.1f\n' "full scan (every pass)" "$sc_secs" "$(median "${sc_cpus[@]}")" "$sc_fps" "$sc_rss"
  if [ "$with_mpd" != 0 ]; then
    mpd_secs=$(median "${mpd_times[@]}")
    for r in "${mpd_runs[@]}"; do [ "$(cut -d' ' -f1 <<< "$r")" = "$mpd_secs" ] && { mpd_run="$r"; break; }; done
    read -r _ mpd_cpu mpd_rss mpd_songs <<< "$mpd_run"
    printf '%-34s %10.2f %10.2f %12.0f %12.1f\n' "MPD database build (mpd + mpc)" "$mpd_secs" "$mpd_cpu" \
      "$(ratio "$mpd_songs" "$mpd_secs")" "$mpd_rss"
    mpd_cpus=()
    for r in "${mpd_runs[@]}"; do mpd_cpus+=("$(cut -d' ' -f2 <<< "$r")"); done
    printf 'MPD build seconds: %s; CPU seconds: %s; songs in its database: %s\n' "${mpd_times[*]}" "${mpd_cpus[*]}" "$mpd_songs"
    printf 'full scan / MPD database build time (medians): %.2f (target <= 0.80)\n' "$(ratio "$sc_secs" "$mpd_secs")"
    printf 'full scan / MPD database build CPU (medians): %.2f (target <= 1.50)\n' \
      "$(ratio "$sc_cpu" "$(median "${mpd_cpus[@]}")")"
  fi
  thumbs_done=()
  for ((i = 0; i < rounds; i++)); do thumbs_done+=("$(field "$(grep '^scan:' <<< "${scans[i]}")" thumbnails_done_s)"); done
  printf 'album thumbnails all made %.2f s after the full scan started (median; rounds %s; %s encoded; the full scan CPU includes them)\n' \
    "$(median "${thumbs_done[@]}")" "${thumbs_done[*]}" "$(field "$scan_line" thumbnails_encoded)"
  thumbs_cpu=()
  for ((i = 0; i < rounds; i++)); do thumbs_cpu+=("$(field "$(grep '^scan:' <<< "${scans[i]}")" thumbnails_cpu_seconds)"); done
  thumb_cpu=$(median "${thumbs_cpu[@]}")
  printf 'thumbnail encoding CPU seconds: %.2f (median; rounds %s), %.1f%% of the full scan CPU\n' \
    "$thumb_cpu" "${thumbs_cpu[*]}" "$(ratio "100 * $thumb_cpu" "$sc_cpu")"
  if [ "$with_mpd" != 0 ]; then
    printf 'full scan CPU without the thumbnails / MPD database build CPU (medians): %.2f (target <= 1.50)\n' \
      "$(ratio "($sc_cpu - $thumb_cpu)" "$(median "${mpd_cpus[@]}")")"
  fi
  helds=()
  for ((i = 0; i < rounds; i++)); do helds+=("$(field "$(grep '^scan:' <<< "${scans[i]}")" write_held_s)"); done
  held=$(median "${helds[@]}")
  # Every catalog write of the scan goes through one connection, one writer
  # at a time: no number of cores brings the full scan below this.
  printf "write connection held by the scan's writers: %.2f s (median; rounds %s), %.0f%% of the full scan's time\n" \
    "$held" "${helds[*]}" "$(ratio "100 * $held" "$sc_secs")"
  tails=()
  for ((i = 0; i < rounds; i++)); do tails+=("$(field "$(grep '^tail:' <<< "${scans[i]}")" post_walk_percent)"); done
  # After the walk: the last tag reads, the materialization, the repairs,
  # the snapshot and the passes the scan leaves running.
  printf 'post-walk tail: %s%% of the full scan time (median; rounds %s; target <= 5%%); median round: %s\n' \
    "$(median "${tails[@]}")" "${tails[*]}" "$(grep '^tail:' <<< "$scan" | sed 's/^tail: //')"
  frames_all=()
  for ((i = 0; i < rounds; i++)); do frames_all+=("$(field "$(grep '^commits:' <<< "${scans[i]}")" frames_per_track)"); done
  printf 'log frames per track: %s (median; rounds %s; target <= 2.5)\n' "$(median "${frames_all[@]}")" "${frames_all[*]}"
  printf 'commits by writer thread (commits/log frames), median round: %s\n' \
    "$(grep '^commits:' <<< "$scan" | sed 's/^commits: //')"
  printf 'peak RSS MB of the scan side by round (the table shows the highest): %s\n' "${rss_all[*]}"
  printf 'full scan / TagLib loop time (medians): %.2f (target <= 3.00)\n' "$(ratio "$sc_secs" "$tl_secs")"
  printf 'full scan / TagLib loop CPU (medians): %.2f\n' "$(ratio "$(median "${sc_cpus[@]}")" "$(median "${tl_cpus[@]}")")"
  printf 'no-change rescan: %s%% of the full scan time (median; rounds %s; target <= 5%%), %s%% of its CPU (rounds %s), %s\n' \
    "$(median "${nochange[@]}")" "${nochange[*]}" "$(median "${nochange_cpu[@]}")" "${nochange_cpu[*]}" \
    "$(field "$rescan_line" walk_outcome)"
  printf 'second no-change rescan: %s%% of the full scan time (median; rounds %s), %s%% of its CPU (rounds %s); first / second: %.2f time, %.2f CPU (target <= 1.00)\n' \
    "$(median "${second[@]}")" "${second[*]}" "$(median "${second_cpu[@]}")" "${second_cpu[*]}" \
    "$(ratio "$(median "${nochange[@]}")" "$(median "${second[@]}")")" \
    "$(ratio "$(median "${nochange_cpu[@]}")" "$(median "${second_cpu[@]}")")"
  printf 'forced rescan / fresh full scan of the same round: %.2f time, %.2f CPU (medians; rounds %s / %s; target <= 1.20)\n' \
    "$(median "${forced[@]}")" "$(median "${forced_cpu[@]}")" "${forced[*]}" "${forced_cpu[*]}"
  printf 'rescan after a new root folder / fresh full scan: %.2f time, %.2f CPU (medians; rounds %s / %s; target <= 1.20)\n' \
    "$(median "${added[@]}")" "$(median "${added_cpu[@]}")" "${added[*]}" "${added_cpu[*]}"
  printf 'rescan after a new root folder / forced rescan of the same round: %.2f time, %.2f CPU (medians; rounds %s / %s; target <= 0.50)\n' \
    "$(median "${added_forced[@]}")" "$(median "${added_forced_cpu[@]}")" "${added_forced[*]}" "${added_forced_cpu[*]}"
  grep -E '^(forced_rescan|new_folder_rescan):' <<< "$scan" | sed 's/^/median round: /'
  retag_line=$(grep '^retag_rescan:' <<< "$scan")
  printf 'rescan after %s files retagged: %s%% of the full scan time (median; rounds %s; target <= 5%%), %s%% of its CPU (rounds %s); files_new_or_changed=%s (median round)\n' \
    "$(field "$retag_line" files_retagged)" "$(median "${retag[@]}")" "${retag[*]}" "$(median "${retag_cpu[@]}")" \
    "${retag_cpu[*]}" "$(field "$retag_line" files_new_or_changed)"
  sed 's/^/median round: /' <<< "$retag_line"
  if [ -n "${VELMORA_SCAN_PARALLEL:-}" ]; then workers="$VELMORA_SCAN_PARALLEL (VELMORA_SCAN_PARALLEL)"; else workers=default; fi
  printf 'scan workers: %s\n' "$workers"
  grep '^phases: ' <<< "$scan" | sed 's/^phases: /full scan phases: /'
  grep '^rescan_phases: ' <<< "$scan" | sed 's/^rescan_phases: /no-change rescan phases: /'
  grep '^forced_rescan_phases: ' <<< "$scan" | sed 's/^forced_rescan_phases: /forced rescan phases: /'
  grep '^new_folder_rescan_phases: ' <<< "$scan" | sed 's/^new_folder_rescan_phases: /new-folder rescan phases: /'
  grep '^retag_rescan_phases: ' <<< "$scan" | sed 's/^retag_rescan_phases: /retag rescan phases: /'
  forced_walk=$(field "$(grep '^forced_rescan_phases: ' <<< "$scan")" walk_ms)
  added_walk=$(field "$(grep '^new_folder_rescan_phases: ' <<< "$scan")" walk_ms)
  if [ -n "$forced_walk" ] && [ "$forced_walk" -gt 0 ]; then
    printf 'rescan after a new root folder: walk %s ms / forced rescan walk %s ms: %.2f (median round)\n' \
      "$added_walk" "$forced_walk" "$(ratio "$added_walk" "$forced_walk")"
  fi
  printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  grep '^catalog: ' <<< "$scan" | tail -1
}

# The cost per file of each format in library k, one run of each side on a
# tree of hard links to that format's files (their folders as they are).
format_costs() {
  local k=$1 ext sub n scan_out secs cpu support mpd_out
  dir="${dirs[k]}"
  for ext in flac mp3 m4a ogg opus; do
    n=$(find "$dir" -type f -name "*.$ext" | wc -l)
    [ "$n" -gt 0 ] || continue
    sub="$(mktemp -d "$(dirname "$dir")/velmora-bench-$ext.XXXXXX")"
    /usr/bin/python3 - "$dir" "$sub" ".$ext" <<'PY'
import os, sys
src, dst, ext = sys.argv[1:]
for top, _, names in os.walk(src):
    for name in names:
        if name.endswith(ext):
            to = os.path.join(dst, os.path.relpath(top, src))
            os.makedirs(to, exist_ok=True)
            os.link(os.path.join(top, name), os.path.join(to, name))
PY
    scan_out="$("${pin[@]}" "$bin" full "$sub" 2>>"$log")"
    secs=$(field "$(grep '^scan:' <<< "$scan_out")" seconds)
    cpu=$(field "$(grep '^scan:' <<< "$scan_out")" cpu_seconds)
    support=$(sed -n 's|^catalog: \(/tmp/velmora-bench-support-[^/]*\)/.*|\1|p' <<< "$scan_out" | tail -1)
    [ -n "$support" ] && rm -rf -- "$support"
    printf 'per-format cost per file, %-4s (%s files, one run each): scan %.3f ms (CPU %.3f ms)' "$ext" "$n" \
      "$(ratio "1000 * $secs" "$n")" "$(ratio "1000 * $cpu" "$n")"
    if [ "$with_mpd" != 0 ]; then
      dir="$sub"
      mpd_out="$(mpd_build)"
      dir="${dirs[k]}"
      printf '; MPD %.3f ms (CPU %.3f ms)' "$(ratio "1000 * $(cut -d' ' -f1 <<< "$mpd_out")" "$n")" \
        "$(ratio "1000 * $(cut -d' ' -f2 <<< "$mpd_out")" "$n")"
    fi
    printf '\n'
    rm -rf -- "$sub"
  done
}

report 0
[ "$with_formats" != 0 ] && format_costs 0
if [ "${#dirs[@]}" -gt 1 ]; then
  small_secs=$sc_secs small_cpu=$sc_cpu small_files=$files
  echo
  report 1
  [ "$with_formats" != 0 ] && format_costs 1
  echo
  printf 'full scan cost per file, %s files against %s (medians): %.2f in seconds, %.2f in CPU seconds (target <= 1.10)\n' \
    "$files" "$small_files" "$(ratio "($sc_secs * $small_files)" "($files * $small_secs)")" \
    "$(ratio "($sc_cpu * $small_files)" "($files * $small_cpu)")"
fi
